import { messageText, toolResultOf, toolUseOf, type MessageType } from '../parser/types';
import { BaseMetricProcessor, TOOLS, isPersonMessage, round, type FamilyPass, type MetricRecord } from './base';
import { wordFinder } from './word-scan';

const ITERATION_PHRASES = [
  'actually,', 'instead,', 'wait,', 'no,', 'correction:', 'change that', 'modify that', 'update that',
  'fix that', 'make it', "let's change", 'can you change', 'different approach', 'try a different',
  "let's try", "that's not", "that won't work", "that's wrong", 'rather than', 'instead of', 'better to',
];

export const AFFIRMATIONS = [
  /\byou'?re\s+right\b/i,
  /\byou'?re\s+absolutely\s+right\b/i,
  /\byou'?re\s+completely\s+right\b/i,
  /\byou'?re\s+totally\s+right\b/i,
  /\byou'?re\s+100%\s+right\b/i,
  /\byou'?re\s+spot\s+on\b/i,
  /\byou'?re\s+exactly\s+right\b/i,
  /\bexactly!?\s*$/i,
  /\babsolutely!?\s*$/i,
  /\bperfect!?\s*$/i,
  /\bbrilliant!?\s*$/i,
  /\bexcellent!?\s*$/i,
  /\bthat'?s\s+absolutely\s+right\b/i,
  /\bthat'?s\s+completely\s+correct\b/i,
  /\bthat'?s\s+exactly\s+right\b/i,
  /\bthat'?s\s+spot\s+on\b/i,
  /\bthat'?s\s+perfect\b/i,
  /\byes!+\s*$/i,
  /\bawesome!+\s*$/i,
  /\bfantastic!+\s*$/i,
  /\bwonderful!+\s*$/i,
];

// Most replies hold none of the phrases: one pass with all of them rules those out.
const ANY_AFFIRMATION = new RegExp(AFFIRMATIONS.map((p) => `(?:${p.source})`).join('|'), 'i');

// What a reply must hold, in either case, for a phrase to match its lower case: a phrase starts
// with "you're" or "that's" (each with or without its apostrophe), or the reply ends with one of
// the closing words, then "!"s and white space. Tested on the text as it is, this spares lower-
// casing the replies without any: the only characters whose lower case holds an ASCII letter are
// the Kelvin sign ("k", in none of the words) and a dotted capital I (an "i" with a combining dot
// after it, and no word has a letter-less "i").
const HAS_OPENING = wordFinder(["you're", 'youre', "that's", 'thats']);
const CLOSING_WORDS = ['exactly', 'absolutely', 'perfect', 'brilliant', 'excellent', 'yes', 'awesome', 'fantastic', 'wonderful'];

function mayAffirm(text: string): boolean {
  if (HAS_OPENING(text)) return true;
  let end = text.trimEnd().length;
  while (end > 0 && text.charCodeAt(end - 1) === 33) end -= 1;
  return CLOSING_WORDS.some((w) => end >= w.length && text.slice(end - w.length, end).toLowerCase() === w);
}

export function processQualityScore(names: string[]): number {
  const count = (set: ReadonlySet<string>) => names.filter((n) => set.has(n)).length;
  const reads = count(TOOLS.searches);
  const writes = count(TOOLS.writes);
  let score = 0;
  if (count(TOOLS.planExit) > 0) score += 30;
  if (count(TOOLS.todos) > 0) score += 20;
  if (reads > 0 && writes > 0) score += 25;
  if (count(TOOLS.shell) > 0 && writes > 0) score += 15;
  if (writes >= 2 && writes <= 5) score += 10;
  if (reads / Math.max(writes, 1) > 2) score -= 10;
  return Math.min(100, Math.max(0, score));
}

export class CanonicalQualityProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-quality';
  readonly metricType = 'quality' as const;

  start(provider: string): FamilyPass {
    let results = 0;
    let successful = 0;
    let n = 0;
    let previous: MessageType | undefined;
    const names: string[] = [];
    let affirmations = 0;
    const phrases: string[] = [];
    return {
      add(m) {
        const result = toolResultOf(m);
        if (result) {
          results += 1;
          if (result.is_error !== true) successful += 1;
        }
        if (isPersonMessage(m)) {
          if (m.type === 'user' && previous === 'assistant') {
            const text = messageText(m).toLowerCase();
            if (ITERATION_PHRASES.some((p) => text.includes(p))) n += 1;
          }
          previous = m.type;
        }
        const name = toolUseOf(m)?.name;
        if (name !== undefined) names.push(name);
        if (m.type !== 'assistant') return;
        const reply = messageText(m);
        if (!mayAffirm(reply)) return;
        const text = reply.toLowerCase();
        if (!ANY_AFFIRMATION.test(text)) return;
        for (const pattern of AFFIRMATIONS) {
          const match = pattern.exec(text);
          if (!match) continue;
          affirmations += 1;
          if (!phrases.includes(match[0])) phrases.push(match[0]);
        }
      },
      finish: () => qualityRecord({ provider, results, successful, n, names, affirmations, phrases }),
    };
  }
}

function qualityRecord(counts: { provider: string; results: number; successful: number; n: number; names: string[]; affirmations: number; phrases: string[] }): MetricRecord {
  const { provider, results, successful, n, names, affirmations, phrases } = counts;
  const s = results > 0 ? round((successful / results) * 100) : 0;
  const planCount = names.filter((name) => TOOLS.planExit.has(name)).length;
  const todoCount = names.filter((name) => TOOLS.todos.has(name)).length;
  const p = planCount > 0;
  const t = todoCount > 0;
  const q = processQualityScore(names);
  const tips: string[] = [];
  // Plan mode and TodoWrite are Claude Code's own: advice naming them suits no other tool.
  const claudeCode = provider === 'claude-code';
  if (claudeCode && (s < 70 || n > 10 || q < 60)) {
    if (!p && !t)
      tips.push('For complex tasks, use plan mode to organize your approach upfront', 'Consider using TodoWrite to track progress on multi-step tasks');
    else if (p && !t) tips.push('Consider using TodoWrite to track progress and ensure all steps are completed');
    else if (t && !p) tips.push('Try using plan mode to outline your approach before starting complex tasks');
  }
  if (s < 70)
    tips.push('Low success rate - ensure comprehensive upfront context (file paths, specs, code examples)', 'Consider improving documentation to reduce AI exploration');
  if (n > 10) tips.push('Many iterations - consider whether initial prompt provided enough technical detail and context');
  if (p && t && s > 80 && n <= 5 && q > 80) tips.push('Outstanding! Excellent process discipline with plan mode, todo tracking, and clear context');
  else if ((p || t) && s > 75 && q > 70) tips.push('Great collaboration! Your use of planning tools shows excellent AI process discipline');
  else if (s > 80 && n <= 5 && q > 70) tips.push('Excellent! Effective context and steering led to efficient execution');

  return {
    task_success_rate: s,
    iteration_count: n,
    process_quality_score: q,
    used_plan_mode: p,
    used_todo_tracking: t,
    over_top_affirmations: affirmations,
    metadata: {
      successful_operations: successful,
      total_operations: results,
      exit_plan_mode_count: planCount,
      todo_write_count: todoCount,
      over_top_affirmations_phrases: phrases,
      improvement_tips: tips,
    },
  };
}
