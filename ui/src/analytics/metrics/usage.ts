import { messageText, toolResultOf, toolUseOf, type ParsedTranscript } from '../parser/types';
import { resultText } from './error';
import { BaseMetricProcessor, TOOLS, personMessages, round, round2, type MetricRecord } from './base';

const TECHNICAL_TERMS = [
  'function', 'variable', 'class', 'method', 'api', 'interface', 'type', 'import', 'export', 'async',
  'await', 'const', 'let', 'enum', 'struct', 'trait', 'typescript', 'javascript', 'python', 'rust', 'go',
  'java', 'react', 'vue', 'svelte', 'angular', 'next.js', 'nextjs', 'astro', 'node', 'deno', 'bun',
  'database', 'query', 'schema', 'table', 'column', 'index', 'migration', 'sql', 'postgres', 'postgresql',
  'mongodb', 'redis', 'drizzle', 'prisma', 'component', 'tailwind', 'css', 'html', 'dom', 'jsx', 'tsx',
  'npm', 'pnpm', 'yarn', 'package', 'build', 'test', 'lint', 'format', 'webpack', 'vite', 'esbuild',
  'server', 'client', 'endpoint', 'route', 'middleware', 'hook', 'provider', 'context', 'state',
];

const CODE = [/```[\s\S]*?```/g, /`[^`\n]+`/g];
const FILES = [/\.\w{1,4}(\s|$|[^\w])/g, /[/\\][\w\-./\\]+/g];
const SPECIFIC = [/:\d+/g, /line\s+\d+/gi, /lines?\s+\d+-\d+/gi, /\w+\(\)/g, /\w+\.\w+\(/g, /\b[A-Z][a-z]+([A-Z][a-z]+)+\b/g];
const AT = /@[\w\-./]+/g;

const matches = (text: string, patterns: RegExp[]) => patterns.reduce((sum, p) => sum + (text.match(p)?.length ?? 0), 0);

/** How much a person's messages say about code: 0 to 100. */
export function inputClarityScore(texts: string[]): number {
  if (texts.length === 0) return 0;
  let words = 0;
  let score = 0;
  for (const text of texts) {
    words += text.split(/\s+/).filter((w) => w !== '').length;
    const lowered = text.toLowerCase();
    const terms = TECHNICAL_TERMS.filter((term) => lowered.includes(term)).length;
    score += terms + 1.5 * matches(text, CODE) + matches(text, FILES) + 2 * matches(text, SPECIFIC) + 2 * matches(text, [AT]);
  }
  return words === 0 ? 0 : Math.min(round((score / words) * 100), 100);
}

export class CanonicalUsageProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-usage';
  readonly metricType = 'usage' as const;

  process(session: ParsedTranscript): MetricRecord {
    const uses = session.messages.flatMap((m) => toolUseOf(m) ?? []);
    const reads = uses.filter((u) => TOOLS.usageReads.has(u.name)).length;
    const writes = uses.filter((u) => TOOLS.writes.has(u.name)).length;
    const ratio = writes > 0 ? round2(reads / writes) : reads;

    const users = personMessages(session.messages).filter((m) => m.type === 'user');
    const clarity = inputClarityScore(users.map(messageText));

    const results = new Map(session.messages.flatMap((m) => {
      const r = toolResultOf(m);
      return r ? [[r.tool_use_id, r] as const] : [];
    }));
    let linesRead = 0;
    for (const use of uses) {
      if (!TOOLS.searches.has(use.name)) continue;
      const result = results.get(use.id);
      if (!result || result.content === '' || result.content == null) continue;
      linesRead += resultText(result.content).split('\n').filter((l) => l.trim() !== '').length;
    }

    const tips: string[] = [];
    if (ratio > 5)
      tips.push('High Read/Write ratio suggests AI is searching - provide specific file paths upfront', 'Include relevant code context in your requests to reduce exploration');
    // Without a single write there was nothing efficient to praise.
    if (ratio <= 2 && writes > 0) tips.push('Excellent efficiency! AI found and modified files quickly');
    if (clarity < 20)
      tips.push('Low input clarity - try including more technical details and code examples', 'Specify exact file paths and function names for better results');
    if (clarity > 50) tips.push('Great technical communication! Clear, specific inputs lead to better results');
    return {
      read_write_ratio: ratio,
      input_clarity_score: clarity,
      metadata: {
        read_operations: reads,
        write_operations: writes,
        total_user_messages: users.length,
        total_lines_read: linesRead,
        improvement_tips: tips,
      },
    };
  }
}
