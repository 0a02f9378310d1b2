// The module worker the page starts for metrics: one request in, one reply out.
import { answer, type MetricsReply, type MetricsRequest } from './compute';

const scope = self as unknown as {
  addEventListener(type: 'message', listener: (event: MessageEvent<MetricsRequest>) => void): void;
  postMessage(reply: MetricsReply): void;
};
// Warnings of the families (a session no family could use) stay in the worker's console.
scope.addEventListener('message', (event) => scope.postMessage(answer(event.data)));
