// Canonical lines for the tests, shaped as the Claude Code converter writes them.

let counter = 0;

export interface LineOptions {
  uuid?: string;
  at?: number;
  usage?: Record<string, number>;
  requestId?: string;
  isSidechain?: boolean;
  isMeta?: boolean;
  providerMetadata?: Record<string, unknown>;
  provider?: string;
  sessionId?: string;
}

const BASE_TIME = Date.parse('2026-03-01T10:00:00.000Z');

export function line(type: 'user' | 'assistant' | 'meta', content: unknown, options: LineOptions = {}) {
  counter += 1;
  const role = type === 'meta' ? 'system' : type;
  return {
    uuid: options.uuid ?? `u-${counter}`,
    timestamp: new Date(BASE_TIME + (options.at ?? counter) * 1000).toISOString(),
    type,
    sessionId: options.sessionId ?? 's-1',
    provider: options.provider ?? 'claude-code',
    cwd: '/work/demo',
    message: { role, content, ...(options.usage && { usage: options.usage }) },
    ...(options.requestId && { requestId: options.requestId }),
    ...(options.isSidechain !== undefined && { isSidechain: options.isSidechain }),
    ...(options.isMeta !== undefined && { isMeta: options.isMeta }),
    ...(options.providerMetadata && { providerMetadata: options.providerMetadata }),
  };
}

export const toolUse = (id: string, name: string, input: Record<string, unknown> = {}) => ({ type: 'tool_use', id, name, input });
export const toolResult = (id: string, content: string, isError?: boolean) => ({
  type: 'tool_result',
  tool_use_id: id,
  content,
  ...(isError !== undefined && { is_error: isError }),
});

export const jsonl = (lines: unknown[]) => lines.map((l) => JSON.stringify(l)).join('\n');
