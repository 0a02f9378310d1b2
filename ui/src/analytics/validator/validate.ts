// Checks canonical JSON Lines against the canonical form; every defect becomes an issue with a fixed code.
import { contentLines, isObject, tryJson } from '../parser/base-parser';
import { CanonicalMessageSchema } from './schema';

export type IssueCode =
  | 'SCHEMA_VALIDATION_ERROR'
  | 'INVALID_TOOL_RESULT_MESSAGE_TYPE'
  | 'INVALID_TOOL_RESULT_ROLE'
  | 'MISALIGNED_USER_ROLE'
  | 'MISALIGNED_ASSISTANT_ROLE'
  | 'INVALID_TIMESTAMP_FORMAT'
  | 'FUTURE_TIMESTAMP'
  | 'OLD_TIMESTAMP'
  | 'TIMESTAMP_PARSE_ERROR'
  | 'INVALID_TOOL_USE_INPUT'
  | 'EMPTY_TOOL_USE_ID'
  | 'EMPTY_TOOL_RESULT_CONTENT'
  | 'DUPLICATE_CONTENT_IN_METADATA'
  | 'DUPLICATE_UUID'
  | 'ORPHAN_TOOL_RESULT'
  | 'DUPLICATE_TOOL_RESULT'
  | 'OUT_OF_ORDER_TIMESTAMP'
  | 'LARGE_TIME_GAP';

export interface ValidationIssue {
  severity: 'error' | 'warning';
  code: IssueCode;
  message: string;
  path: string;
  line?: number;
  details?: Record<string, unknown>;
}

export interface MessageResult {
  valid: boolean;
  errors: ValidationIssue[];
  warnings: ValidationIssue[];
  messageCount: 1;
  validCount: 0 | 1;
}

export interface SessionResult {
  valid: boolean;
  errors: ValidationIssue[];
  warnings: ValidationIssue[];
  messageCount: number;
  validCount: number;
  sessionId: string;
  provider: string;
  startTime: string;
  endTime: string;
  duration: number;
  toolChainIssues: ValidationIssue[];
}

export interface FileEntry {
  line: number;
  message: string;
  details?: unknown;
}

export interface FileResult {
  valid: boolean;
  totalLines: number;
  parsedLines: number;
  invalidJSONLines: number[];
  validMessages: number;
  messageResults: MessageResult[];
  errors: FileEntry[];
  sessionResult?: SessionResult;
}

export interface ValidateOptions {
  skipInvalidJSON?: boolean;
  maxErrors?: number;
  includeWarnings?: boolean;
}

const DAY_MS = 86_400_000;
const FIVE_YEARS_MS = 157_680_000_000;
const HOUR_MS = 3_600_000;

type Msg = Record<string, unknown>;

function blocksOf(message: Msg): Msg[] {
  const content = (message.message as Msg | undefined)?.content;
  return Array.isArray(content) ? content.filter(isObject) : [];
}

function blank(value: unknown): boolean {
  return typeof value !== 'string' || value.trim() === '';
}

function split(issues: ValidationIssue[]) {
  return {
    errors: issues.filter((i) => i.severity === 'error'),
    warnings: issues.filter((i) => i.severity === 'warning'),
  };
}

function roleChecks(message: Msg, line: number): ValidationIssue[] {
  const issues: ValidationIssue[] = [];
  const type = String(message.type);
  const role = String((message.message as Msg).role);
  if (blocksOf(message).some((b) => b.type === 'tool_result')) {
    if (type !== 'user')
      issues.push({
        severity: 'error',
        code: 'INVALID_TOOL_RESULT_MESSAGE_TYPE',
        message: `tool_result blocks must be in user messages, found in ${type} message`,
        path: 'type',
        line,
        details: { type, role },
      });
    if (role !== 'user')
      issues.push({
        severity: 'error',
        code: 'INVALID_TOOL_RESULT_ROLE',
        message: `tool_result messages must have role "user", found "${role}"`,
        path: 'message.role',
        line,
        details: { role },
      });
  }
  if (type === 'user' && role !== 'user')
    issues.push({ severity: 'warning', code: 'MISALIGNED_USER_ROLE', message: `User message type should have role "user", found "${role}"`, path: 'message.role', line });
  if (type === 'assistant' && role !== 'assistant')
    issues.push({ severity: 'warning', code: 'MISALIGNED_ASSISTANT_ROLE', message: `Assistant message type should have role "assistant", found "${role}"`, path: 'message.role', line });
  return issues;
}

function timestampChecks(message: Msg, line: number, now: number): ValidationIssue[] {
  const timestamp = message.timestamp;
  try {
    const time = new Date(timestamp as string).getTime();
    if (Number.isNaN(time))
      return [{ severity: 'error', code: 'INVALID_TIMESTAMP_FORMAT', message: 'Timestamp is not a valid date', path: 'timestamp', line, details: { timestamp } }];
    if (time > now + DAY_MS)
      return [{ severity: 'warning', code: 'FUTURE_TIMESTAMP', message: 'Timestamp is more than 1 day in the future', path: 'timestamp', line, details: { timestamp } }];
    if (time < now - FIVE_YEARS_MS)
      return [{ severity: 'warning', code: 'OLD_TIMESTAMP', message: 'Timestamp is more than 5 years in the past', path: 'timestamp', line, details: { timestamp } }];
    return [];
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error);
    return [{ severity: 'error', code: 'TIMESTAMP_PARSE_ERROR', message: `Failed to parse timestamp: ${text}`, path: 'timestamp', line, details: { timestamp, error: text } }];
  }
}

function toolBlockChecks(message: Msg, line: number): ValidationIssue[] {
  const issues: ValidationIssue[] = [];
  blocksOf(message).forEach((block, i) => {
    const at = `message.content[${i}]`;
    if (block.type === 'tool_use') {
      try {
        JSON.stringify(block.input);
      } catch (error) {
        const text = error instanceof Error ? error.message : String(error);
        issues.push({ severity: 'error', code: 'INVALID_TOOL_USE_INPUT', message: `tool_use input is not valid JSON: ${text}`, path: `${at}.input`, line, details: { blockIndex: i, error: text } });
      }
      if (blank(block.id))
        issues.push({ severity: 'error', code: 'EMPTY_TOOL_USE_ID', message: 'tool_use block has empty ID', path: `${at}.id`, line, details: { blockIndex: i } });
    }
    if (block.type === 'tool_result') {
      if (blank(block.tool_use_id))
        issues.push({ severity: 'error', code: 'EMPTY_TOOL_USE_ID', message: 'tool_result block has empty tool_use_id', path: `${at}.tool_use_id`, line, details: { blockIndex: i } });
      if (blank(block.content))
        issues.push({ severity: 'error', code: 'EMPTY_TOOL_RESULT_CONTENT', message: 'tool_result block has empty content', path: `${at}.content`, line, details: { blockIndex: i } });
    }
  });
  return issues;
}

function metadataCheck(message: Msg, line: number): ValidationIssue[] {
  if (message.providerMetadata === undefined) return [];
  const content = (message.message as Msg).content;
  const text = typeof content === 'string' ? content : JSON.stringify(content);
  const metadata = JSON.stringify(message.providerMetadata);
  if (text.length > 50 && metadata.includes(text.slice(0, 50)))
    return [
      {
        severity: 'warning',
        code: 'DUPLICATE_CONTENT_IN_METADATA',
        message: 'Content appears to be duplicated in providerMetadata',
        path: 'providerMetadata',
        line,
        details: { metadataSize: metadata.length, contentSize: text.length },
      },
    ];
  return [];
}

export function validateCanonicalMessage(value: unknown, line: number, now = Date.now()): MessageResult {
  const parsed = CanonicalMessageSchema.safeParse(value);
  if (!parsed.success) {
    const errors = parsed.error.issues.map<ValidationIssue>((issue) => ({
      severity: 'error',
      code: 'SCHEMA_VALIDATION_ERROR',
      message: issue.message,
      path: issue.path.map(String).join('.'),
      line,
      details: issue as unknown as Record<string, unknown>,
    }));
    return { valid: false, errors, warnings: [], messageCount: 1, validCount: 0 };
  }
  const message = value as Msg;
  const { errors, warnings } = split([
    ...roleChecks(message, line),
    ...timestampChecks(message, line, now),
    ...toolBlockChecks(message, line),
    ...metadataCheck(message, line),
  ]);
  return { valid: errors.length === 0, errors, warnings, messageCount: 1, validCount: errors.length === 0 ? 1 : 0 };
}

function toolChain(messages: Msg[]): ValidationIssue[] {
  const uses = new Set<string>();
  for (const message of messages)
    for (const block of blocksOf(message)) if (block.type === 'tool_use') uses.add(String(block.id));
  const answered = new Set<string>();
  const issues: ValidationIssue[] = [];
  messages.forEach((message, i) => {
    for (const block of blocksOf(message)) {
      if (block.type !== 'tool_result') continue;
      const toolUseId = String(block.tool_use_id);
      const where = { path: `messages[${i}]`, line: i + 1, details: { messageIndex: i, toolUseId, uuid: message.uuid } };
      if (!uses.has(toolUseId))
        issues.push({ severity: 'error', code: 'ORPHAN_TOOL_RESULT', message: `tool_result references tool_use_id "${toolUseId}" which doesn't exist`, ...where });
      else if (answered.has(toolUseId))
        issues.push({ severity: 'warning', code: 'DUPLICATE_TOOL_RESULT', message: `Multiple tool_result blocks for tool_use_id "${toolUseId}"`, ...where });
      answered.add(toolUseId);
    }
  });
  return issues;
}

function duplicateUuids(messages: Msg[]): ValidationIssue[] {
  const positions = new Map<string, number[]>();
  messages.forEach((message, i) => {
    const uuid = String(message.uuid);
    positions.set(uuid, [...(positions.get(uuid) ?? []), i]);
  });
  return [...positions]
    .filter(([, at]) => at.length > 1)
    .map(([uuid, at]) => ({
      severity: 'error' as const,
      code: 'DUPLICATE_UUID' as const,
      message: `UUID "${uuid}" appears in ${at.length} messages (indices: ${at.join(', ')})`,
      path: 'uuid',
      details: { uuid, messageIndices: at, count: at.length },
    }));
}

function ordering(messages: Msg[]): ValidationIssue[] {
  const issues: ValidationIssue[] = [];
  for (let i = 1; i < messages.length; i += 1) {
    const previous = new Date(messages[i - 1]!.timestamp as string).getTime();
    const current = new Date(messages[i]!.timestamp as string).getTime();
    const where = { path: `messages[${i}]`, line: i + 1 };
    if (current < previous)
      issues.push({
        severity: 'warning',
        code: 'OUT_OF_ORDER_TIMESTAMP',
        message: 'Message timestamp is earlier than previous message',
        ...where,
        details: { messageIndex: i, timestamp: messages[i]!.timestamp, previousTimestamp: messages[i - 1]!.timestamp, uuid: messages[i]!.uuid },
      });
    const gap = current - previous;
    if (gap > HOUR_MS)
      issues.push({
        severity: 'warning',
        code: 'LARGE_TIME_GAP',
        message: `Large time gap (${Math.round(gap / 60_000)} minutes) between messages`,
        ...where,
        details: { messageIndex: i, gapMs: gap, uuid: messages[i]!.uuid },
      });
  }
  return issues;
}

export function validateCanonicalSession(messages: unknown[], now = Date.now()): SessionResult {
  const list = messages.filter(isObject);
  if (list.length === 0)
    return { valid: true, errors: [], warnings: [], messageCount: 0, validCount: 0, sessionId: '', provider: '', startTime: '', endTime: '', duration: 0, toolChainIssues: [] };
  const errors: ValidationIssue[] = [];
  const warnings: ValidationIssue[] = [];
  let validCount = 0;
  list.forEach((message, i) => {
    const result = validateCanonicalMessage(message, i + 1, now);
    errors.push(...result.errors);
    warnings.push(...result.warnings);
    validCount += result.validCount;
  });
  const chain = toolChain(list);
  const session = split([...duplicateUuids(list), ...chain, ...ordering(list)]);
  errors.push(...session.errors);
  warnings.push(...session.warnings);
  const first = list[0]!;
  const last = list[list.length - 1]!;
  const startTime = String(first.timestamp);
  const endTime = String(last.timestamp);
  return {
    valid: errors.length === 0,
    errors,
    warnings,
    messageCount: list.length,
    validCount,
    sessionId: String(first.sessionId ?? ''),
    provider: String(first.provider ?? ''),
    startTime,
    endTime,
    duration: new Date(endTime).getTime() - new Date(startTime).getTime(),
    toolChainIssues: chain,
  };
}

export function validateCanonicalJsonl(text: string, options: ValidateOptions = {}, now = Date.now()): FileResult {
  const { skipInvalidJSON = false, maxErrors = Infinity, includeWarnings = true } = options;
  const lines = contentLines(text);
  const result: FileResult = { valid: true, totalLines: lines.length, parsedLines: 0, invalidJSONLines: [], validMessages: 0, messageResults: [], errors: [] };
  const kept: unknown[] = [];
  let count = 0;
  for (let i = 0; i < lines.length && count < maxErrors; i += 1) {
    const line = i + 1;
    const parsed = tryJson(lines[i]!);
    if (!parsed.ok) {
      result.invalidJSONLines.push(line);
      result.errors.push({ line, message: `JSON parse error: ${parsed.error}` });
      if (!skipInvalidJSON) {
        result.valid = false;
        count += 1;
      }
      continue;
    }
    result.parsedLines += 1;
    if (!parsed.value) continue;
    const message = validateCanonicalMessage(parsed.value, line, now);
    result.messageResults.push(message);
    if (message.valid) {
      result.validMessages += 1;
      kept.push(parsed.value);
    } else {
      result.valid = false;
      for (const error of message.errors) result.errors.push({ line, message: `[${error.code}] ${error.message}`, details: error.details });
      count += message.errors.length;
    }
    if (!includeWarnings) count += message.warnings.length;
  }
  if (kept.length > 0) {
    const session = validateCanonicalSession(kept, now);
    result.sessionResult = session;
    if (!session.valid) {
      result.valid = false;
      for (const error of session.errors) result.errors.push({ line: error.line ?? 0, message: `[${error.code}] ${error.message}`, details: error.details });
    }
  }
  return result;
}
