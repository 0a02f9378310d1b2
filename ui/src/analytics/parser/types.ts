// The front end's form of a canonical transcript: what the metrics, the AI tasks and the viewer read.

export type MessageType =
  | 'user'
  | 'assistant'
  | 'meta'
  | 'tool_use'
  | 'tool_result'
  | 'compact'
  | 'interruption'
  | 'command';

export interface TokenUsage {
  input_tokens?: number;
  output_tokens?: number;
  cache_creation_input_tokens?: number;
  cache_read_input_tokens?: number;
}

export interface ToolUse {
  type: 'tool_use';
  id: string;
  name: string;
  input: unknown;
}

export interface ToolResult {
  type: 'tool_result';
  tool_use_id: string;
  content: unknown;
  is_error?: boolean;
}

export interface StructuredContent {
  type: 'structured';
  text?: string;
  toolUse?: ToolUse;
  toolResult?: ToolResult;
}

export interface MessageMetadata {
  role?: string;
  sessionId?: string;
  provider?: string;
  cwd?: string;
  gitBranch?: string;
  version?: string;
  model?: string;
  usage?: TokenUsage;
  providerMetadata?: Record<string, unknown>;
  requestId?: string;
  isMeta?: boolean;
  isSidechain?: boolean;
  userType?: string;
  hasToolUses?: boolean;
  hasToolResults?: boolean;
  toolCount?: number;
  resultCount?: number;
  isThinking?: boolean;
  toolUseId?: string;
}

export interface TranscriptMessage {
  id: string;
  timestamp: Date;
  type: MessageType;
  content: string | StructuredContent;
  metadata: MessageMetadata;
  parentId: string | null;
  linkedTo?: string;
}

export interface GitDiffData {
  files: { path: string; stats: { additions?: number; deletions?: number } }[];
  isUnstaged: boolean;
}

export interface ParsedTranscript {
  sessionId: string;
  provider: string;
  messages: TranscriptMessage[];
  startTime: Date;
  endTime: Date;
  duration: number;
  metadata: { messageCount: number; lineCount: number; gitDiff?: GitDiffData };
}

/** The text of a message: its content when that is text, else the text of its structured content. */
export function messageText(message: TranscriptMessage): string {
  if (typeof message.content === 'string') return message.content;
  return message.content.text ?? '';
}

export function toolUseOf(message: TranscriptMessage): ToolUse | undefined {
  return typeof message.content === 'string' ? undefined : message.content.toolUse;
}

export function toolResultOf(message: TranscriptMessage): ToolResult | undefined {
  return typeof message.content === 'string' ? undefined : message.content.toolResult;
}
