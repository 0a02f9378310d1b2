import { useVirtualizer } from '@tanstack/react-virtual';
import { type Ref, useCallback, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';
import { TimelineItemView } from './TimelineItemView';
import type { DisplayItem, MessageOrder } from './types';

const ESTIMATED_ROW = 140;
const GAP = 12;
const OVERSCAN = 6;
// Scroll keeping: how far down counts as "reading older items", how near the end as "following".
const KEEP_FROM = 10;
const FOLLOW_WITHIN = 50;

export interface TranscriptListHandle {
  /** Scrolls the item holding `messageId` to the middle of the view; false when it is not listed. */
  scrollToMessage(messageId: string): boolean;
}

export interface Flash {
  id: string;
  strength: 'strong' | 'light';
}

const REALIGN_FRAMES = 10;

const holds = (item: DisplayItem, id: string) =>
  item.id === id ||
  (item.displayType === 'group' ? item.messages.some((m) => m.id === id) : item.compaction?.summary?.id === id);

/** Where the list's top sits inside the scrolling area's content. */
function offsetWithin(list: HTMLElement, area: HTMLElement): number {
  return list.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
}

export function TranscriptList({
  items,
  order,
  flash,
  ref,
}: {
  items: DisplayItem[];
  order: MessageOrder;
  flash?: Flash | null;
  ref?: Ref<TranscriptListHandle>;
}) {
  const listRef = useRef<HTMLDivElement>(null);
  const [area, setArea] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);

  // The page's scrolling main area; the document's own scroller when the list is drawn elsewhere.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const found = list.closest('main') ?? (document.scrollingElement as HTMLElement | null);
    setArea(found);
    if (found) setMargin(offsetWithin(list, found));
  });

  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => area,
    estimateSize: () => ESTIMATED_ROW,
    getItemKey: (index) => items[index]!.id,
    overscan: OVERSCAN,
    gap: GAP,
    scrollMargin: margin,
  });

  const scrollToMessage = useCallback(
    (messageId: string) => {
      const index = items.findIndex((item) => holds(item, messageId));
      if (index < 0) return false;
      // A smooth scroll across thousands of unmeasured rows crawls and lands late, after the
      // flash is over: jump to an item that is not drawn yet, glide to one that is.
      const drawn = virtualizer.getVirtualItems().some((row) => row.index === index);
      virtualizer.scrollToIndex(index, { align: 'center', behavior: drawn ? 'smooth' : 'auto' });
      if (!drawn) {
        // Rows measured as they are drawn move the target, and so does a change of the list's
        // place in the page: align again for a few frames, until the jump has settled.
        let frames = 0;
        const again = () => {
          virtualizer.scrollToIndex(index, { align: 'center' });
          if (++frames < REALIGN_FRAMES) requestAnimationFrame(again);
        };
        requestAnimationFrame(again);
      }
      return true;
    },
    [items, virtualizer],
  );
  useImperativeHandle(ref, () => ({ scrollToMessage }), [scrollToMessage]);

  // What the last drawing left: content height and item count, for keeping the reader's place.
  const last = useRef({ height: 0, count: items.length });
  const total = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    const before = last.current;
    last.current = { height: total, count: items.length };
    if (!area || items.length <= before.count) return;
    const grown = total - before.height;
    if (order === 'newest-first') {
      if (area.scrollTop > KEEP_FROM && grown > 0) area.scrollTop += grown;
    } else {
      const viewBottom = area.scrollTop + area.clientHeight;
      if (viewBottom >= margin + before.height - FOLLOW_WITHIN) virtualizer.scrollToIndex(items.length - 1, { align: 'end' });
    }
  }, [area, items.length, total, order, margin, virtualizer]);

  if (items.length === 0) return <div className="text-base-content/60 py-8 text-center">No messages to display</div>;

  const rows = virtualizer.getVirtualItems();
  return (
    <div ref={listRef} className="relative w-full" style={{ height: total }}>
      {rows.map((row) => {
        const item = items[row.index]!;
        return (
          <div
            key={row.key}
            data-index={row.index}
            ref={virtualizer.measureElement}
            className="absolute left-0 w-full"
            style={{ transform: `translateY(${row.start - margin}px)` }}
          >
            <TimelineItemView item={item} flashId={flash?.id} flash={flash?.strength} />
          </div>
        );
      })}
    </div>
  );
}
