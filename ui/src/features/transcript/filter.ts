// Which display items the Transcript tab keeps, and what the banner says about the rest.
import { failedReply } from './timeline';
import type { DisplayItem, SingleItem } from './types';

// A compaction's boundary and a failed reply are meta lines, yet they belong to the conversation
// itself and always show.
const isMeta = (item: SingleItem) =>
  item.originalMessage.type === 'meta' && !item.compaction && failedReply(item.originalMessage) === undefined;
const isThinking = (item: SingleItem) => item.originalMessage.metadata.isThinking === true;
const members = (item: DisplayItem): readonly SingleItem[] => (item.displayType === 'group' ? item.messages : [item]);

export interface Filtered {
  kept: DisplayItem[];
  total: number;
  metaCount: number;
  thinkingCount: number;
}

// One pass: a long transcript's items are filtered again whenever the tab is drawn anew.
export function filterItems(items: DisplayItem[], showMeta: boolean, showThinking: boolean, newestFirst: boolean): Filtered {
  const kept: DisplayItem[] = [];
  let metaCount = 0;
  let thinkingCount = 0;
  for (const item of items) {
    const meta = members(item).some(isMeta);
    const thinking = members(item).some(isThinking);
    if (meta) metaCount++;
    if (thinking) thinkingCount++;
    if ((showMeta || !meta) && (showThinking || !thinking)) kept.push(item);
  }
  return { kept: newestFirst ? kept.reverse() : kept, total: items.length, metaCount, thinkingCount };
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The banner's two lines, or null when nothing is hidden. */
export function bannerText(
  filtered: Filtered,
  showMeta: boolean,
  showThinking: boolean,
): { showing: string; hidden: string } | null {
  const hidden = filtered.total - filtered.kept.length;
  if (hidden <= 0) return null;
  const showing = `Showing ${filtered.kept.length} of ${filtered.total} items`;
  let text = plural(hidden, 'item hidden', 'items hidden');
  if (!showMeta && filtered.metaCount > 0) text += ` (${plural(filtered.metaCount, 'meta message', 'meta messages')})`;
  if (!showThinking && filtered.thinkingCount > 0)
    text += ` (${plural(filtered.thinkingCount, 'thinking block', 'thinking blocks')})`;
  return { showing, hidden: text };
}
