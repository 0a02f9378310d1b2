import { messageText, toolResultOf } from '../parser/types';
import { BaseMetricProcessor, type FamilyPass } from './base';
import { wordFinder } from './word-scan';

export const ERROR_INDICATORS = [
  'error:', 'exception', 'failed', 'failure', 'permission denied', 'access denied', 'not found',
  'does not exist', 'invalid', 'cannot', 'unable to', 'could not',
];

type Severity = 'fatal' | 'warning' | 'error';

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

/**
 * `has(text.toLowerCase(), ERROR_INDICATORS)` in one pass over the text as it is, without
 * lower-casing it: for these ASCII words the two agree, as the only other characters whose lower
 * case holds an ASCII letter are the Kelvin sign (a "k", in none of the words) and a dotted
 * capital I (an "i" followed by a combining dot, and no word has anything but a letter or a
 * space after an "i").
 */
export const speaksOfError = wordFinder(ERROR_INDICATORS);

/** The severity of an error by its text, already lower-cased. */
function severityOf(t: string): Severity {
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

  start(): FamilyPass {
    const seen = { results: 0, errors: 0, fatal: 0, recoveries: 0 };
    const types = new Set<string>();
    // Whether the message before is an assistant's that speaks of an error.
    let previousErring = false;
    return {
      add(m) {
        if (previousErring && (m.type === 'user' || m.type === 'assistant')) seen.recoveries += 1;
        previousErring = m.type === 'assistant' && speaksOfError(messageText(m));
        const result = toolResultOf(m);
        if (!result) return;
        seen.results += 1;
        const text = resultText(result.content);
        let message: string;
        let lowered: string;
        if (result.is_error === true) {
          message = text;
          lowered = text.toLowerCase();
        } else {
          if (!speaksOfError(text)) return;
          lowered = text.toLowerCase();
          message = text.slice(0, 200);
        }
        seen.errors += 1;
        if (severityOf(lowered) === 'fatal') seen.fatal += 1;
        types.add(categoryOf(message));
      },
      finish() {
        if (seen.results === 0) return { error_count: 0, error_types: [], last_error_message: '', recovery_attempts: 0, fatal_errors: 0 };
        const tips: string[] = [];
        if (seen.errors > 5) tips.push('High error rate - consider providing more context or breaking down the task');
        if (seen.fatal > 0) tips.push('Fatal errors detected - review error messages and address root causes');
        return {
          error_count: seen.errors,
          error_types: [...types],
          last_error_message: '',
          recovery_attempts: seen.recoveries,
          fatal_errors: seen.fatal,
          metadata: { improvement_tips: tips },
        };
      },
    };
  }
}
