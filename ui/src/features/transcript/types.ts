import type { TranscriptMessage } from '../../analytics';
import type { TokenSummary } from './tokens';

/** A parsed message as the timeline keeps it: its time as ISO 8601 text. */
export type DisplayMessage = Omit<TranscriptMessage, 'timestamp'> & { timestamp: string };

export type BlockKind = 'text' | 'code' | 'image' | 'json' | 'tool_use' | 'tool_result' | 'placeholder' | 'error';

export interface ContentBlock {
  type: BlockKind | (string & {});
  content: unknown;
  metadata?: {
    language?: string;
    format?: string;
    collapsed?: boolean;
    toolName?: string;
    toolUseId?: string;
    /** A tool result that reports a failure. */
    isError?: boolean;
  };
}

/** Theme colour roles, plus the two plain shades the rules ask for. */
export type ColourRole =
  | 'primary'
  | 'secondary'
  | 'accent'
  | 'info'
  | 'success'
  | 'warning'
  | 'error'
  | 'neutral'
  | 'muted';

export interface DisplayMetadata {
  /** The short code shown in a badge when no icon is drawn, such as "TOOL". */
  icon: string;
  iconColor: ColourRole;
  title: string;
  borderColor: ColourRole;
  badge?: { text: string; color: ColourRole };
}

export type Role = 'user' | 'assistant' | 'tool' | 'system';

/** What a compaction's boundary line says of it; each part only when the tool wrote it. */
export interface CompactionFacts {
  trigger?: string;
  preTokens?: number;
  postTokens?: number;
}

export interface SingleItem {
  id: string;
  timestamp: string;
  displayType: 'single';
  role: Role;
  displayMetadata: DisplayMetadata;
  contentBlocks: ContentBlock[];
  originalMessage: DisplayMessage;
  /** Set on a compaction: drawn as a divider, the summary the tool wrote folded under it. */
  compaction?: { facts: CompactionFacts; summary?: SingleItem };
  /** Set on a sub-agent's line: drawn apart, under the agent that wrote it. */
  sidechain?: { agent: string };
}

export interface ToolPairItem {
  id: string;
  timestamp: string;
  displayType: 'group';
  groupType: 'tool_pair';
  messages: [SingleItem, SingleItem];
}

export type DisplayItem = SingleItem | ToolPairItem;

export interface Timeline {
  items: DisplayItem[];
  metadata: { totalMessages: number; groupedPairs: number; provider: string };
  /** Of the first lines' timeline: the token chart's summary of the whole, once it is made. */
  summary?: TokenSummary;
}

export type MessageOrder = 'newest-first' | 'oldest-first';
