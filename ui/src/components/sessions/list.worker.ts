// Reads the session list off the page's thread: a list of thousands of sessions is megabytes of
// reply, and taking it in, parsing it and making its entries would be long tasks of the page.
// One worker serves the page's lists and remembers what it sent of each, so a refresh during a
// backlog hands the page the few entries that changed, not ten thousand to take in again.
import { fetchReply } from '../../lib/reply-bytes';
import { listEntries, SentLists, type ListJob, type ListReply } from './listQuery';

const sent = new SentLists();

self.onmessage = async (event: MessageEvent<ListJob>) => {
  const { id, list, base, request, now } = event.data;
  const bytes = await fetchReply(request);
  const read: ListReply = bytes ? listEntries(bytes, new Date(now)) : { kind: 'unfetched' };
  const reply = read.kind === 'entries' ? sent.reply(list, base, read.entries) : read;
  self.postMessage({ id, ...reply }, { transfer: reply.kind === 'changes' ? [reply.order.buffer as ArrayBuffer] : [] });
};
