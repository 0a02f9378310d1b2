// stand-in: replaced at merge
import type { TranscriptMessage } from '../../analytics';

export interface SingleItem {
  id: string;
  timestamp: string;
  displayType: 'single';
  role: 'user' | 'assistant' | 'tool' | 'system';
  displayMetadata: { icon?: string; title: string };
  contentBlocks: { type: string; content: unknown }[];
  originalMessage: TranscriptMessage;
}

export interface ToolPair {
  id: string;
  timestamp: string;
  displayType: 'group';
  messages: [SingleItem, SingleItem];
  groupType: 'tool_pair';
}

export type DisplayItem = SingleItem | ToolPair;

export interface Timeline {
  items: DisplayItem[];
  metadata: { totalMessages: number; groupedPairs: number; provider: string };
}
