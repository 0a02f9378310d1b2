import { BaseSessionParser, isObject, type Line } from './base-parser';
import type { MessageMetadata, MessageType, StructuredContent, TokenUsage, TranscriptMessage } from './types';

const EMPTY_STDOUT = '<local-command-stdout></local-command-stdout>';

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function flag(value: unknown): boolean | undefined {
  return typeof value === 'boolean' ? value : undefined;
}

export class CanonicalParser extends BaseSessionParser {
  readonly name = 'canonical';
  readonly providerName = 'canonical';

  extractSessionId(line: Line): string | null {
    return typeof line.sessionId === 'string' && line.sessionId !== '' ? line.sessionId : null;
  }

  parseMessage(line: Line): TranscriptMessage[] {
    if (line.uuid === undefined || line.timestamp === undefined || line.type === undefined) return [];
    if (!isObject(line.message)) return [];
    const time = this.parseTimestamp(line.timestamp);
    if (!time) return [];
    const content = line.message.content;
    if (typeof content === 'string') {
      if (content.trim() === EMPTY_STDOUT) return [];
      return [this.parseTextMessage(line, content, time)];
    }
    if (Array.isArray(content)) return this.parseStructuredMessage(line, content, time);
    return [this.parseTextMessage(line, '', time)];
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
    if (blocks.length === 0) return [];
    const typed = blocks.filter(isObject);
    const uuid = String(line.uuid);
    if (blocks.length > 1 && typed.length === blocks.length && typed.every((b) => b.type === 'thinking')) {
      return typed.flatMap((block, i) => {
        const thinking = text(block.thinking) ?? '';
        return thinking === '' ? [] : [this.createThinkingMessage(line, thinking, i, time)];
      });
    }

    const pieces: string[] = [];
    let isThinking = false;
    for (const block of typed) {
      if (block.type === 'text') pieces.push(text(block.text) ?? '');
      if (block.type === 'thinking') {
        pieces.push(text(block.thinking) ?? '');
        isThinking = true;
      }
    }
    const joined = pieces.length > 0 ? this.trimExcessiveNewlines(pieces.join('\n')) : '';
    const toolUse = typed.find((b) => b.type === 'tool_use');
    const toolResult = typed.find((b) => b.type === 'tool_result');
    if (toolResult && (!text(toolResult.tool_use_id) || toolResult.content === undefined || toolResult.content === ''))
      return [];

    const parentId = text(line.parentUuid) ?? null;
    const base = this.lineMetadata(line);
    const hasText = joined !== '';
    const toolFields = { hasToolUses: false, hasToolResults: false, toolCount: 0, resultCount: 0, isThinking };
    const out: TranscriptMessage[] = [];
    if (hasText && (toolUse || toolResult)) {
      out.push({
        id: `${uuid}-text`,
        timestamp: time,
        type: this.determineMessageType(line, joined),
        content: { type: 'structured', text: joined },
        metadata: { ...base, ...toolFields },
        parentId,
      });
    }
    const usage = hasText ? {} : { usage: base.usage };
    const { usage: _lineUsage, ...noUsage } = base;
    if (toolUse) {
      const content: StructuredContent = {
        type: 'structured',
        toolUse: { type: 'tool_use', id: String(toolUse.id ?? ''), name: String(toolUse.name ?? ''), input: toolUse.input },
      };
      out.push({
        id: uuid,
        timestamp: time,
        type: 'tool_use',
        content,
        metadata: { ...noUsage, ...usage, ...toolFields, role: 'tool', hasToolUses: true, toolCount: 1, toolUseId: content.toolUse!.id },
        parentId,
      });
      return out;
    }
    if (toolResult) {
      const id = String(toolResult.tool_use_id);
      const result = { type: 'tool_result' as const, tool_use_id: id, content: toolResult.content, ...(flag(toolResult.is_error) !== undefined && { is_error: flag(toolResult.is_error) }) };
      out.push({
        id: uuid,
        timestamp: time,
        type: 'tool_result',
        content: { type: 'structured', toolResult: result },
        metadata: { ...noUsage, ...usage, ...toolFields, role: 'tool', hasToolResults: true, resultCount: 1 },
        parentId,
        linkedTo: id,
      });
      return out;
    }
    if (hasText) {
      out.push({
        id: uuid,
        timestamp: time,
        type: this.determineMessageType(line, joined),
        content: { type: 'structured', text: joined },
        metadata: { ...base, ...toolFields },
        parentId,
      });
    }
    return out;
  }

  createThinkingMessage(line: Line, thinking: string, index: number, time: Date): TranscriptMessage {
    const { usage, ...rest } = this.lineMetadata(line);
    return {
      id: `${String(line.uuid)}-thinking-${index}`,
      timestamp: time,
      type: 'assistant',
      content: { type: 'structured', text: thinking },
      metadata: {
        ...rest,
        ...(index === 0 && { usage }),
        hasToolUses: false,
        hasToolResults: false,
        toolCount: 0,
        resultCount: 0,
        isThinking: true,
      },
      parentId: text(line.parentUuid) ?? null,
    };
  }

  determineMessageType(line: Line, content: string): MessageType {
    if (line.type === 'user') {
      // Automatic compactions leave only their summary line, flagged by the converter.
      if (isObject(line.providerMetadata) && line.providerMetadata.isCompactSummary === true) return 'compact';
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
