// Which display items the Transcript tab keeps, and what the banner says about the rest.
import type { DisplayItem, SingleItem } from './types';

// A compaction's boundary is a meta line, yet it marks the conversation itself and always shows.
const isMeta = (item: SingleItem) => item.originalMessage.type === 'meta' && !item.compaction;
const isThinking = (item: SingleItem) => item.originalMessage.metadata.isThinking === true;
const members = (item: DisplayItem): SingleItem[] => (item.displayType === 'group' ? item.messages : [item]);

export interface Filtered {
  kept: DisplayItem[];
  total: number;
  metaCount: number;
  thinkingCount: number;
}

export function filterItems(items: DisplayItem[], showMeta: boolean, showThinking: boolean, newestFirst: boolean): Filtered {
  const stays = (item: SingleItem) => (showMeta || !isMeta(item)) && (showThinking || !isThinking(item));
  const kept = items.filter((item) => members(item).every(stays));
  return {
    kept: newestFirst ? kept.reverse() : kept,
    total: items.length,
    metaCount: items.filter((item) => members(item).some(isMeta)).length,
    thinkingCount: items.filter((item) => members(item).some(isThinking)).length,
  };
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
