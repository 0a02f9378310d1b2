// Decodes the viewer's reply into lines on a thread of its own, so the viewer's worker parses
// the lines before while the later ones are still decoded.
import { fetchLines, type LinesMessage } from '../../lib/reply-bytes';
import type { CommandRequest } from '../../shell';

self.onmessage = (event: MessageEvent<{ request: CommandRequest; command: string }>) => {
  void fetchLines(event.data.request, event.data.command, (message: LinesMessage) => self.postMessage(message));
};
