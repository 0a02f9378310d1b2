// stand-in: replaced at merge
import type { DisplayItem } from './types';

export function TimelineItemView({ item }: { item: DisplayItem }) {
  return <pre className="max-h-40 overflow-auto whitespace-pre-wrap break-all text-xs">{item.text}</pre>;
}
