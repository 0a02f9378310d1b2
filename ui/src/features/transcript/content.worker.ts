// The viewer's worker: reads a transcript off the page's thread. The leading lines' timeline
// comes back first so the page can show the start at once; then the whole timeline in pieces
// (one large message would stall the page while it is copied in), then the checks.
import { fetchReply } from '../../lib/reply-bytes';
import { contentReplies } from './content-replies';
import type { ContentReply, ContentRequest } from './content-protocol';

const post = (reply: ContentReply) => self.postMessage(reply);

self.onmessage = async (event: MessageEvent<ContentRequest>) => {
  let request = event.data;
  // The reply comes to this thread: the page's own never takes in its bytes.
  if ('request' in request) {
    const bytes = await fetchReply(request.request);
    if (!bytes) return post({ kind: 'unfetched' });
    request = { provider: request.provider, command: request.command, headShown: request.headShown, bytes };
  }
  for (const reply of contentReplies(request)) post(reply);
};
