// Reads the session list off the page's thread: a list of thousands of sessions is megabytes of
// reply, and taking it in, parsing it and making its entries would be long tasks of the page.
import { fetchReply } from '../../lib/reply-bytes';
import { listEntries, type ListReply, type ListRequest } from './listQuery';

self.onmessage = async (event: MessageEvent<ListRequest>) => {
  const bytes = await fetchReply(event.data.request);
  self.postMessage(bytes ? listEntries(bytes, new Date(event.data.now)) : ({ kind: 'unfetched' } satisfies ListReply));
};
