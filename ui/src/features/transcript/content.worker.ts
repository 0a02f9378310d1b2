// The viewer's worker: reads a transcript off the page's thread. The leading lines' timeline
// comes back first so the page can show the start at once; then the whole timeline in pieces
// (one large message would stall the page while it is copied in), then the checks.
import { contentReplies } from './content-replies';
import type { ContentRequest } from './content-protocol';

self.onmessage = (event: MessageEvent<ContentRequest>) => {
  for (const reply of contentReplies(event.data)) self.postMessage(reply);
};
