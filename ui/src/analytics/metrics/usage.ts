import { messageText, toolResultOf, toolUseOf } from '../parser/types';
import { resultText } from './error';
import { BaseMetricProcessor, TOOLS, isPersonMessage, round, round2, type FamilyPass } from './base';
import { termCounter } from './word-scan';

export const TECHNICAL_TERMS = [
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

const countTerms = termCounter(TECHNICAL_TERMS);

const matches = (text: string, patterns: RegExp[]) => patterns.reduce((sum, p) => sum + (text.match(p)?.length ?? 0), 0);

/** The running sums behind the clarity score, one of the person's messages at a time. */
class Clarity {
  private texts = 0;
  private words = 0;
  private score = 0;

  add(text: string): void {
    this.texts += 1;
    this.words += text.split(/\s+/).filter((w) => w !== '').length;
    const terms = countTerms(text.toLowerCase());
    this.score += terms + 1.5 * matches(text, CODE) + matches(text, FILES) + 2 * matches(text, SPECIFIC) + 2 * matches(text, [AT]);
  }

  value(): number {
    if (this.texts === 0) return 0;
    return this.words === 0 ? 0 : Math.min(round((this.score / this.words) * 100), 100);
  }
}

/** How much a person's messages say about code: 0 to 100. */
export function inputClarityScore(texts: string[]): number {
  const clarity = new Clarity();
  for (const text of texts) clarity.add(text);
  return clarity.value();
}

/** Whether a character is one `String.prototype.trim` removes (JavaScript's white space and line ends). */
function isSpace(c: number): boolean {
  return (
    c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

/** `text.split('\n').filter((l) => l.trim() !== '').length`, without making the pieces. */
export function nonBlankLines(text: string): number {
  let count = 0;
  let at = 0;
  while (at < text.length) {
    // A line feed is white space too: skipping it starts the next line.
    if (isSpace(text.charCodeAt(at))) {
      at += 1;
    } else {
      count += 1;
      const end = text.indexOf('\n', at);
      if (end === -1) break;
      at = end + 1;
    }
  }
  return count;
}

export class CanonicalUsageProcessor extends BaseMetricProcessor {
  readonly name = 'canonical-usage';
  readonly metricType = 'usage' as const;

  start(): FamilyPass {
    let reads = 0;
    let writes = 0;
    let users = 0;
    const clarity = new Clarity();
    // The lines of the last result of each tool use id, and the searches in order.
    const resultLines = new Map<string, number>();
    const searches: string[] = [];
    return {
      add(m) {
        const use = toolUseOf(m);
        if (use) {
          if (TOOLS.usageReads.has(use.name)) reads += 1;
          if (TOOLS.writes.has(use.name)) writes += 1;
          if (TOOLS.searches.has(use.name)) searches.push(use.id);
        }
        if (isPersonMessage(m) && m.type === 'user') {
          users += 1;
          clarity.add(messageText(m));
        }
        const result = toolResultOf(m);
        if (result)
          resultLines.set(result.tool_use_id, result.content === '' || result.content == null ? 0 : nonBlankLines(resultText(result.content)));
      },
      finish() {
        const ratio = writes > 0 ? round2(reads / writes) : reads;
        const score = clarity.value();
        let linesRead = 0;
        for (const id of searches) linesRead += resultLines.get(id) ?? 0;
        const tips: string[] = [];
        if (ratio > 5)
          tips.push('High Read/Write ratio suggests AI is searching - provide specific file paths upfront', 'Include relevant code context in your requests to reduce exploration');
        // Without a single write there was nothing efficient to praise.
        if (ratio <= 2 && writes > 0) tips.push('Excellent efficiency! AI found and modified files quickly');
        if (score < 20)
          tips.push('Low input clarity - try including more technical details and code examples', 'Specify exact file paths and function names for better results');
        if (score > 50) tips.push('Great technical communication! Clear, specific inputs lead to better results');
        return {
          read_write_ratio: ratio,
          input_clarity_score: score,
          metadata: {
            read_operations: reads,
            write_operations: writes,
            total_user_messages: users,
            total_lines_read: linesRead,
            improvement_tips: tips,
          },
        };
      },
    };
  }
}
