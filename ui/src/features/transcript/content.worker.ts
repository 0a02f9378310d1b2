// The viewer's worker: reads a transcript off the page's thread. The leading lines' timeline
// comes back first so the page can show the start at once; then the whole timeline in pieces
// (one large message would stall the page while it is copied in), then the checks. A reply it
// fetches itself is decoded and parsed as its bytes come.
import { streamReply } from '../../lib/reply-bytes';
import { StreamedRead } from './content';
import { contentReplies, readReplies } from './content-replies';
import type { ContentReply, ContentRequest } from './content-protocol';

const post = (reply: ContentReply) => self.postMessage(reply);

// The leading lines this worker laid out from the page's head: the page has shown them.
let headLaidOut = false;

self.onmessage = async (event: MessageEvent<ContentRequest>) => {
  const request = event.data;
  // The reply comes to this thread: the page's own never takes in its bytes.
  if ('request' in request) {
    const read = new StreamedRead(request.provider, request.command);
    if (!(await streamReply(request.request, (chunk) => read.push(chunk)))) return post({ kind: 'unfetched' });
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
