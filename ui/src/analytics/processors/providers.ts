import { contentLines, isObject, tryJson } from '../parser/base-parser';
import { CanonicalParser } from '../parser/canonical-parser';
import type { GitDiffData, ParsedTranscript } from '../parser/types';
import { errorMessage, type BaseMetricProcessor, type FamilyPass, type MetricRecord, type MetricResult, type SessionFacts } from '../metrics/base';
import { CanonicalContextProcessor } from '../metrics/context';
import { CanonicalEngagementProcessor } from '../metrics/engagement';
import { CanonicalErrorProcessor } from '../metrics/error';
import { GitDiffMetricProcessor } from '../metrics/git-diff';
import { CanonicalPerformanceProcessor } from '../metrics/performance';
import { CanonicalQualityProcessor } from '../metrics/quality';
import { CanonicalUsageProcessor } from '../metrics/usage';

export interface MetricsContext {
  sessionId: string;
  tenantId: string;
  userId: string;
  provider: string;
  gitDiffData?: GitDiffData;
}

function checkNotEmpty(content: string, lines: string[], noLines: string): void {
  if (content.trim() === '') throw new Error('Content is empty');
  if (lines.length === 0) throw new Error(noLines);
}

const jsonObject = (line: string) => {
  const parsed = tryJson(line);
  return parsed.ok && isObject(parsed.value) ? parsed.value : null;
};

function hasMessageFields(line: Record<string, unknown>): boolean {
  return line.uuid !== undefined && line.timestamp !== undefined && line.type !== undefined && line.message !== undefined;
}

/** The first min(3, n) lines that satisfy `accept`, scanning from the top. */
function scan(lines: string[], accept: (line: Record<string, unknown>) => boolean): Record<string, unknown>[] {
  const wanted = Math.min(3, lines.length);
  const found: Record<string, unknown>[] = [];
  for (const line of lines) {
    const value = jsonObject(line);
    if (value && accept(value)) found.push(value);
    if (found.length === wanted) break;
  }
  return found;
}

export abstract class BaseProviderProcessor {
  abstract readonly providerName: string;
  readonly parser = new CanonicalParser();
  readonly metricProcessors: BaseMetricProcessor[] = [
    new CanonicalPerformanceProcessor(),
    new CanonicalEngagementProcessor(),
    new CanonicalQualityProcessor(),
    new CanonicalUsageProcessor(),
    new CanonicalErrorProcessor(),
    new CanonicalContextProcessor(),
  ];

  /** The provider's own checks of the text (and of its non-blank lines), before the parser's. */
  protected abstract checkContent(content: string, lines: string[]): void;

  validateJsonlContent(content: string): void {
    this.checkContent(content, contentLines(content));
  }

  getMetricProcessors(): BaseMetricProcessor[] {
    return this.metricProcessors;
  }

  parseSession(content: string, provider: string = this.providerName): ParsedTranscript {
    // The text is split into lines once, for both checks and the parse.
    const lines = contentLines(content);
    this.checkContent(content, lines);
    this.parser.checkLines(content, lines);
    const session = this.parser.parseLines(lines);
    session.provider = provider || this.providerName;
    return session;
  }

  processMetrics(content: string, context: MetricsContext): MetricResult[] {
    return this.measure(content, context).results;
  }

  /**
   * Parses the text and runs every family in one pass over its messages, as they are parsed:
   * no family walks a list of its own and no message outlives the pass. `extra` sees the same
   * messages.
   */
  protected measure(content: string, context: MetricsContext, extra?: FamilyPass): { results: MetricResult[]; facts: SessionFacts } {
    const lines = contentLines(content);
    this.checkContent(content, lines);
    this.parser.checkLines(content, lines);
    // The provider parseSession gives the session: this processor's own.
    const passes = this.metricProcessors.map((processor) => ({ processor, pass: processor.start(this.providerName), failed: false }));
    const walked = this.parser.walkLines(lines, (message) => {
      extra?.add(message);
      for (const entry of passes) {
        if (entry.failed) continue;
        try {
          entry.pass.add(message);
        } catch {
          entry.failed = true;
        }
      }
    });
    const facts = { sessionId: walked.sessionId, duration: walked.duration, messageCount: walked.metadata.messageCount };
    const results: MetricResult[] = [];
    for (const { processor, pass, failed } of passes) {
      if (failed || (pass.applies && !pass.applies())) continue;
      try {
        const result = processor.resultOfPass(pass, facts);
        if (result.metrics) results.push(result);
      } catch {
        // One family's failure leaves the others standing.
      }
    }
    if (results.length === 0) console.warn(`⚠ WARNING: NO processors succeeded for session ${context.sessionId}!`);
    return { results, facts };
  }
}

/** Codex, GitHub Copilot and OpenCode: the first lines must be JSON. */
class FirstLinesJsonProcessor extends BaseProviderProcessor {
  constructor(readonly providerName: string) {
    super();
  }

  protected checkContent(content: string, lines: string[]): void {
    checkNotEmpty(content, lines, 'No valid lines found in content');
    for (let k = 0; k < Math.min(3, lines.length); k += 1) {
      if (!tryJson(lines[k]!).ok) throw new Error(`Invalid JSON on line ${k + 1}: ${lines[k]}`);
    }
  }
}

export class CodexProcessor extends FirstLinesJsonProcessor {
  constructor() {
    super('codex');
  }
}

export class GitHubCopilotProcessor extends FirstLinesJsonProcessor {
  constructor() {
    super('github-copilot');
  }
}

export class OpenCodeProcessor extends FirstLinesJsonProcessor {
  constructor() {
    super('opencode');
  }
}

export class CursorProcessor extends BaseProviderProcessor {
  readonly providerName = 'cursor';

  protected checkContent(content: string, lines: string[]): void {
    checkNotEmpty(content, lines, 'No valid JSONL lines found');
    if (scan(lines, hasMessageFields).length === 0) throw new Error('No valid canonical messages found');
  }
}

export class GeminiProcessor extends BaseProviderProcessor {
  readonly providerName = 'gemini-code';

  protected checkContent(content: string, lines: string[]): void {
    checkNotEmpty(content, lines, 'No valid JSONL lines found');
    const found = scan(lines, hasMessageFields);
    if (found.length === 0)
      throw new Error('No valid canonical messages found with required fields (uuid, timestamp, type, message)');
    const gemini = found.some((line) => {
      const meta = isObject(line.providerMetadata) ? line.providerMetadata : {};
      return line.provider === 'gemini-code' || meta.gemini_type !== undefined || meta.has_thoughts === true || meta.has_tool_calls === true;
    });
    if (!gemini) throw new Error('No Gemini-specific fields found in messages (provider=gemini-code or providerMetadata)');
  }
}

export class ClaudeCodeProcessor extends BaseProviderProcessor {
  readonly providerName = 'claude-code';
  readonly gitDiffProcessor = new GitDiffMetricProcessor();

  protected checkContent(content: string, lines: string[]): void {
    checkNotEmpty(content, lines, 'No content lines found');
    if (scan(lines, () => true).length === 0) throw new Error('No valid JSON lines found in content');
    const message = (line: Record<string, unknown>) =>
      line.type !== 'summary' &&
      line.uuid !== undefined &&
      this.parser.parseTimestamp(line.timestamp) !== null &&
      (line.type === 'user' || line.type === 'assistant') &&
      line.message !== undefined;
    if (scan(lines, message).length === 0) throw new Error('No valid Claude Code message lines found');
  }

  override processMetrics(content: string, context: MetricsContext): MetricResult[] {
    const existing: Partial<Record<string, MetricRecord>> = {};
    const git = this.gitDiffProcessor.passFor(context.gitDiffData?.files ?? [], () => existing);
    const { results, facts } = this.measure(content, context, git);
    try {
      for (const r of results) existing[r.metricType] = r.metrics;
      const record = git.finish(facts);
      if (Number(record.git_total_files_changed) > 0)
        results.push({ metricType: 'git-diff', metrics: record, processingTime: 0, metadata: { processor: 'git-diff' } });
    } catch (error) {
      console.warn('Git diff processor failed (expected for server sessions):', errorMessage(error));
    }
    return results;
  }
}

export class ProcessorRegistry {
  private readonly processors = new Map<string, BaseProviderProcessor>();

  constructor() {
    for (const processor of [
      new ClaudeCodeProcessor(),
      new GitHubCopilotProcessor(),
      new CodexProcessor(),
      new CursorProcessor(),
      new OpenCodeProcessor(),
      new GeminiProcessor(),
    ])
      this.register(processor);
  }

  register(processor: BaseProviderProcessor): void {
    if (!processor.providerName) throw new Error('Processor must have a providerName');
    if (this.processors.has(processor.providerName))
      console.warn(`Processor for provider '${processor.providerName}' is already registered. Overwriting.`);
    this.processors.set(processor.providerName, processor);
  }

  getProcessor(providerId: string): BaseProviderProcessor | null {
    return this.processors.get(providerId) ?? null;
  }
}
