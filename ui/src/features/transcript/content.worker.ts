// The viewer's worker: reads a transcript off the page's thread. The leading lines' timeline
// comes back first so the page can show the start at once; then the whole timeline in pieces
// (one large message would stall the page while it is copied in), then the checks. A reply it
// fetches itself is decoded and parsed as its bytes come: decoded by a worker of its own where
// one starts, so decoding and parsing go on side by side.
import { streamReply, type LinesMessage } from '../../lib/reply-bytes';
import type { CommandRequest } from '../../shell';
import { StreamedRead } from './content';
import { contentReplies, readReplies } from './content-replies';
import type { ContentReply, ContentRequest } from './content-protocol';

const post = (reply: ContentReply) => self.postMessage(reply);

// The leading lines this worker laid out from the page's head: the page has shown them.
let headLaidOut = false;

function startLinesWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new Worker(new URL('./reply-lines.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
}

/**
 * The reply read into `read` by the lines worker: true once all its lines came (or it was found
 * malformed), false when it had no good reply; null when the worker could not run at all, before
 * any line came, so the reply can be fetched here instead.
 */
function readByLinesWorker(worker: Worker, request: CommandRequest, command: string, read: StreamedRead): Promise<boolean | null> {
  return new Promise((resolve) => {
    let heard = false;
    const done = (result: boolean | null) => {
      worker.terminate();
      resolve(result);
    };
    worker.onmessage = (event: MessageEvent<LinesMessage>) => {
      heard = true;
      const message = event.data;
      if (message.kind === 'lines') read.addLines(message.lines);
      else if (message.kind === 'malformed') {
        read.replyMalformed(new Error(message.message));
        done(true);
      } else done(message.kind === 'end');
    };
    worker.onerror = (event) => {
      event.preventDefault();
      done(heard ? false : null);
    };
    worker.postMessage({ request, command });
  });
}

self.onmessage = async (event: MessageEvent<ContentRequest>) => {
  const request = event.data;
  // The reply comes to this thread: the page's own never takes in its bytes.
  if ('request' in request) {
    const helper = startLinesWorker();
    let read = new StreamedRead(request.provider);
    let fetched = helper ? await readByLinesWorker(helper, request.request, request.command, read) : null;
    if (fetched === null) {
      read = new StreamedRead(request.provider, request.command);
      fetched = await streamReply(request.request, (chunk) => read.push(chunk));
    }
    if (!fetched) return post({ kind: 'unfetched' });
    // The head comes while the reply is fetched: the whole's own leading lines would be laid out
    // again for nothing, ahead of the chart.
    for (const reply of readReplies({ ...request, headShown: request.headShown || headLaidOut }, read)) post(reply);
    return;
  }
  for (const reply of contentReplies(request)) {
    if ('head' in request && reply.kind === 'leading') headLaidOut = true;
    post(reply);
  }
};
