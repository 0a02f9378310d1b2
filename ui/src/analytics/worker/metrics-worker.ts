// A module worker of the metrics pool: one request in, one reply out. A request that carries
// the back end's command is fetched here, so the session's bytes never pass the page's thread.
import { answerRequest, type MetricsReply, type MetricsRequest } from './compute';

const scope = self as unknown as {
  addEventListener(type: 'message', listener: (event: MessageEvent<MetricsRequest>) => void): void;
  postMessage(reply: MetricsReply): void;
};

// Warnings of the families (a session no family could use) stay in the worker's console.
scope.addEventListener('message', (event) => void answerRequest(event.data).then((reply) => scope.postMessage(reply)));
