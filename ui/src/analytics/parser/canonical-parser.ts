import { BaseSessionParser, isObject, type Line } from './base-parser';
import type { MessageMetadata, MessageType, StructuredContent, TokenUsage, TranscriptMessage } from './types';

const EMPTY_STDOUT = '<local-command-stdout></local-command-stdout>';

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function flag(value: unknown): boolean | undefined {
  return typeof value === 'boolean' ? value : undefined;
}

interface ToolFlags {
  hasToolUses: boolean;
  hasToolResults: boolean;
  toolCount: number;
  resultCount: number;
  isThinking: boolean;
}

// Metadata objects are written out key by key, in the order the line's fields were always
// listed: spreading a line's metadata into each message was most of a long session's parse.
// The usage sits among the line's fields on a text message, after them on a tool or thinking
// message that keeps it.
type UsagePlace = 'among' | 'after' | 'none';

function messageMetadata(b: MessageMetadata, role: string | undefined, usage: UsagePlace, f: ToolFlags): MessageMetadata {
  const m: MessageMetadata = { role, sessionId: b.sessionId, provider: b.provider, cwd: b.cwd, gitBranch: b.gitBranch, version: b.version, model: b.model };
  if (usage === 'among') m.usage = b.usage;
  Object.assign(m, { providerMetadata: b.providerMetadata, requestId: b.requestId, isMeta: b.isMeta, isSidechain: b.isSidechain, userType: b.userType });
  if (usage === 'after') m.usage = b.usage;
  m.hasToolUses = f.hasToolUses;
  m.hasToolResults = f.hasToolResults;
  m.toolCount = f.toolCount;
  m.resultCount = f.resultCount;
  m.isThinking = f.isThinking;
  return m;
}

export class CanonicalParser extends BaseSessionParser {
  readonly name = 'canonical';
  readonly providerName = 'canonical';

  extractSessionId(line: Line): string | null {
    return typeof line.sessionId === 'string' && line.sessionId !== '' ? line.sessionId : null;
  }

  parseMessage(line: Line): TranscriptMessage[] {
    const time = this.parseTimestamp(line.timestamp);
    const out: TranscriptMessage[] = [];
    if (time) this.appendMessages(line, time, out);
    return out;
  }

  protected override appendMessages(line: Line, time: Date, out: TranscriptMessage[]): void {
    if (line.uuid === undefined || line.timestamp === undefined || line.type === undefined) return;
    if (!isObject(line.message)) return;
    const content = line.message.content;
    if (typeof content === 'string') {
      if (content.trim() !== EMPTY_STDOUT) out.push(this.parseTextMessage(line, content, time));
    } else if (Array.isArray(content)) this.appendStructured(line, content, time, out);
    else out.push(this.parseTextMessage(line, '', time));
  }

  parseTextMessage(line: Line, content: string, time: Date): TranscriptMessage {
    return {
      id: String(line.uuid),
      timestamp: time,
      type: this.determineMessageType(line, content),
      content,
      metadata: this.lineMetadata(line),
      parentId: text(line.parentUuid) ?? null,
    };
  }

  parseStructuredMessage(line: Line, blocks: unknown[], time: Date): TranscriptMessage[] {
    const out: TranscriptMessage[] = [];
    this.appendStructured(line, blocks, time, out);
    return out;
  }

  private appendStructured(line: Line, blocks: unknown[], time: Date, out: TranscriptMessage[]): void {
    if (blocks.length === 0) return;
    // One walk over the blocks: whether all are thinking, the joined texts, the first tool use and result.
    let allThinking = blocks.length > 1;
    let isThinking = false;
    let joined: string | undefined;
    let toolUse: Record<string, unknown> | undefined;
    let toolResult: Record<string, unknown> | undefined;
    for (const block of blocks) {
      if (!isObject(block)) {
        allThinking = false;
        continue;
      }
      const piece = block.type === 'text' ? text(block.text) ?? '' : block.type === 'thinking' ? text(block.thinking) ?? '' : undefined;
      if (block.type === 'thinking') isThinking = true;
      else allThinking = false;
      if (piece !== undefined) joined = joined === undefined ? piece : `${joined}\n${piece}`;
      if (block.type === 'tool_use') toolUse ??= block;
      if (block.type === 'tool_result') toolResult ??= block;
    }
    if (allThinking) {
      blocks.forEach((block, i) => {
        const thinking = text((block as Record<string, unknown>).thinking) ?? '';
        if (thinking !== '') out.push(this.createThinkingMessage(line, thinking, i, time));
      });
      return;
    }
    if (joined !== undefined) joined = this.trimExcessiveNewlines(joined);
    else joined = '';
    if (toolResult && (!text(toolResult.tool_use_id) || toolResult.content === undefined || toolResult.content === '')) return;

    const uuid = String(line.uuid);
    const parentId = text(line.parentUuid) ?? null;
    const base = this.lineMetadata(line);
    const hasText = joined !== '';
    const flags: ToolFlags = { hasToolUses: false, hasToolResults: false, toolCount: 0, resultCount: 0, isThinking };
    if (hasText && (toolUse || toolResult)) {
      out.push({
        id: `${uuid}-text`,
        timestamp: time,
        type: this.determineMessageType(line, joined),
        content: { type: 'structured', text: joined },
        metadata: messageMetadata(base, base.role, 'among', flags),
        parentId,
      });
    }
    if (toolUse) {
      const content: StructuredContent = {
        type: 'structured',
        toolUse: { type: 'tool_use', id: String(toolUse.id ?? ''), name: String(toolUse.name ?? ''), input: toolUse.input },
      };
      const metadata = messageMetadata(base, 'tool', hasText ? 'none' : 'after', { ...flags, hasToolUses: true, toolCount: 1 });
      metadata.toolUseId = content.toolUse!.id;
      out.push({ id: uuid, timestamp: time, type: 'tool_use', content, metadata, parentId });
      return;
    }
    if (toolResult) {
      const id = String(toolResult.tool_use_id);
      const result = { type: 'tool_result' as const, tool_use_id: id, content: toolResult.content, ...(flag(toolResult.is_error) !== undefined && { is_error: flag(toolResult.is_error) }) };
      out.push({
        id: uuid,
        timestamp: time,
        type: 'tool_result',
        content: { type: 'structured', toolResult: result },
        metadata: messageMetadata(base, 'tool', hasText ? 'none' : 'after', { ...flags, hasToolResults: true, resultCount: 1 }),
        parentId,
        linkedTo: id,
      });
      return;
    }
    if (hasText) {
      out.push({
        id: uuid,
        timestamp: time,
        type: this.determineMessageType(line, joined),
        content: { type: 'structured', text: joined },
        metadata: messageMetadata(base, base.role, 'among', flags),
        parentId,
      });
    }
  }

  createThinkingMessage(line: Line, thinking: string, index: number, time: Date): TranscriptMessage {
    const base = this.lineMetadata(line);
    return {
      id: `${String(line.uuid)}-thinking-${index}`,
      timestamp: time,
      type: 'assistant',
      content: { type: 'structured', text: thinking },
      metadata: messageMetadata(base, base.role, index === 0 ? 'after' : 'none', { hasToolUses: false, hasToolResults: false, toolCount: 0, resultCount: 0, isThinking: true }),
      parentId: text(line.parentUuid) ?? null,
    };
  }

  determineMessageType(line: Line, content: string): MessageType {
    // Automatic compactions leave only their summary line, flagged by the converter; a tool that
    // marks the summary as its own text writes it as a meta line.
    if (isObject(line.providerMetadata) && line.providerMetadata.isCompactSummary === true) return 'compact';
    if (line.type === 'user') {
      if (content === '') return 'user';
      if (this.isCompactContent(content)) return 'compact';
      if (this.isInterruptionContent(content)) return 'interruption';
      if (this.isCommandContent(content)) return 'command';
      return 'user';
    }
    return line.type === 'assistant' ? 'assistant' : 'meta';
  }

  trimExcessiveNewlines(value: string): string {
    return value.replace(/^\n+/, '').replace(/\n{3,}$/, '\n\n');
  }

  isCompactContent(content: string): boolean {
    const trimmed = content.trim();
    return content.includes('<command-name>/compact</command-name>') || (trimmed.startsWith('/compact') && trimmed.length < 50);
  }

  isInterruptionContent(content: string): boolean {
    return content.includes('Request interrupted by user');
  }

  isCommandContent(content: string): boolean {
    return content.startsWith('/') || content.includes('<command-name>');
  }

  private lineMetadata(line: Line): MessageMetadata {
    const message = line.message as Record<string, unknown>;
    return {
      role: text(message.role),
      sessionId: text(line.sessionId),
      provider: text(line.provider),
      cwd: text(line.cwd),
      gitBranch: text(line.gitBranch),
      version: text(line.version),
      model: text(message.model),
      usage: isObject(message.usage) ? (message.usage as TokenUsage) : undefined,
      providerMetadata: isObject(line.providerMetadata) ? line.providerMetadata : undefined,
      requestId: text(line.requestId),
      isMeta: flag(line.isMeta),
      isSidechain: flag(line.isSidechain),
      userType: text(line.userType),
    };
  }
}
