import { messageText, toolResultOf, type ParsedTranscript } from '../parser/types';
import { BaseMetricProcessor, type MetricRecord } from './base';

export const ERROR_INDICATORS = [
  'error:', 'exception', 'failed', 'failure', 'permission denied', 'access denied', 'not found',
  'does not exist', 'invalid', 'cannot', 'unable to', 'could not',
];

type Severity = 'fatal' | 'warning' | 'error';

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

function severityOf(text: string): Severity {
  const t = text.toLowerCase();
  if (has(t, ['fatal error', 'critical error', 'cannot continue', 'system failure', 'unrecoverable'])) return 'fatal';
  if (has(t, ['warning:', 'deprecated', 'caution', 'notice'])) return 'warning';
  return 'error';
}

function categoryOf(message: string): string {
  const t = message.toLowerCase();
  if (has(t, ['not found', 'does not exist'])) return 'file_not_found';
  if (has(t, ['permission denied', 'access denied'])) return 'permission_error';
  if (t.includes('file') && has(t, ['error', 'failed'])) return 'file_operation_error';
  if (has(t, ['syntax error', 'parse error'])) return 'syntax_error';
  if (has(t, ['type error', 'undefined'])) return 'type_error';
  if (has(t, ['timeout', 'timed out'])) return 'timeout_error';
  if (t.includes('connection') && t.includes('failed')) return 'connection_error';
  return 'general_error';
}

export function resultText(content: unknown): string {
  return typeof content === 'string' ? content : JSON.stringify(content) ?? '';
}

export class CanonicalErrorProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-error';
  readonly metricType = 'error' as const;

  process(session: ParsedTranscript): MetricRecord {
    const results = session.messages.flatMap((m) => toolResultOf(m) ?? []);
    if (results.length === 0)
      return { error_count: 0, error_types: [], last_error_message: '', recovery_attempts: 0, fatal_errors: 0 };

    const entries: { message: string; severity: Severity }[] = [];
    for (const result of results) {
      const text = resultText(result.content);
      if (result.is_error === true) entries.push({ message: text, severity: severityOf(text) });
      else if (has(text.toLowerCase(), ERROR_INDICATORS)) entries.push({ message: text.slice(0, 200), severity: severityOf(text) });
    }
    let recoveries = 0;
    const { messages } = session;
    for (let i = 1; i < messages.length; i += 1) {
      const first = messages[i - 1]!;
      const second = messages[i]!;
      if (first.type === 'assistant' && (second.type === 'user' || second.type === 'assistant') && has(messageText(first).toLowerCase(), ERROR_INDICATORS))
        recoveries += 1;
    }
    const types = [...new Set(entries.map((e) => categoryOf(e.message)))];
    const fatal = entries.filter((e) => e.severity === 'fatal').length;
    const tips: string[] = [];
    if (entries.length > 5) tips.push('High error rate - consider providing more context or breaking down the task');
    if (fatal > 0) tips.push('Fatal errors detected - review error messages and address root causes');
    return {
      error_count: entries.length,
      error_types: types,
      last_error_message: '',
      recovery_attempts: recoveries,
      fatal_errors: fatal,
      metadata: { improvement_tips: tips },
    };
  }
}
