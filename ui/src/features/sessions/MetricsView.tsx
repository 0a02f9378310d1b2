import { AlertOctagon, BarChart3, Brain, CheckCircle2, Clock, Code2, Gauge, GitCompare, ListChecks, Loader2, Meh, Sparkles, TriangleAlert, Users, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { formatDateTime } from '../../lib/formats';
import { fromText, type SessionMetricsRecord } from './metrics-record';
import { MetricTile } from './MetricTile';
import { qualityBand, TONE_TEXT } from './tiles';

export interface MetricsViewProps {
  metrics: SessionMetricsRecord | null;
  loading: boolean;
  onProcess?: () => void;
  processing?: boolean;
  aiSummary?: string | null;
  aiQualityScore?: number | null;
  aiMetadata?: Record<string, unknown> | null;
}

function Panel({ icon: Icon, title, subtitle, children }: { icon: LucideIcon; title: string; subtitle: string; children: ReactNode }) {
  return (
    <section className="card bg-base-100 shadow-sm">
      <div className="card-body gap-3 p-4">
        <div className="flex items-start gap-3">
          <Icon className="mt-0.5 shrink-0 text-primary" size={20} />
          <div>
            <h3 className="font-semibold">{title}</h3>
            <p className="text-xs text-base-content/60">{subtitle}</p>
          </div>
        </div>
        {children}
      </div>
    </section>
  );
}

const Tiles = ({ children }: { children: ReactNode }) => <div className="grid grid-cols-2 gap-3 md:grid-cols-4">{children}</div>;
const Divider = ({ label }: { label: string }) => <div className="divider my-0 text-xs text-base-content/60">{label}</div>;
const words = (text: string) => text.replace(/_/g, ' ');

const textList = (value: unknown): string[] =>
  Array.isArray(value) ? value.map(String) : value && typeof value === 'object' ? Object.values(value).map(String) : [];

function Bullets({ title, items }: { title: string; items: string[] }) {
  if (items.length === 0) return null;
  return (
    <div>
      <h4 className="text-sm font-semibold">{title}</h4>
      <ul className="ml-5 list-disc text-sm">
        {items.map((item, i) => (
          <li key={i}>{item}</li>
        ))}
      </ul>
    </div>
  );
}

/** A list as bullets, a text as it is. */
function ListOrText({ title, value }: { title: string; value: unknown }) {
  if (value === undefined || value === null || value === '') return null;
  if (Array.isArray(value)) return <Bullets title={title} items={value.map(String)} />;
  return (
    <div>
      <h4 className="text-sm font-semibold">{title}</h4>
      <p className="text-sm">{String(value)}</p>
    </div>
  );
}

const asObject = (value: unknown): Record<string, unknown> | null =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

function AiAssessment({ summary, score, metadata }: { summary?: string | null; score?: number | null; metadata?: Record<string, unknown> | null }) {
  const hasScore = score !== null && score !== undefined;
  if (!summary && !hasScore && !metadata) return null;
  const quality = asObject(metadata?.['quality-assessment']);
  const intent = asObject(metadata?.['intent-extraction']);
  const band = hasScore ? qualityBand(score) : null;
  const technologies = textList(intent?.technologies);
  return (
    <Panel icon={Sparkles} title="AI Assessment" subtitle="AI-generated quality analysis and session summary">
      {(hasScore || summary) && (
        <div className="grid gap-3 rounded-lg bg-base-200 p-3 md:grid-cols-[auto_1fr]">
          {band && (
            <div className="pr-4">
              <div className="text-xs text-base-content/60">Quality Score</div>
              <div className={`text-3xl font-bold ${TONE_TEXT[band.tone]}`}>{score}%</div>
              <div className={`text-xs ${TONE_TEXT[band.tone]}`}>{band.words}</div>
            </div>
          )}
          {summary && (
            <div>
              <div className="text-xs text-base-content/60">Summary</div>
              <p className="text-sm whitespace-pre-wrap">{summary}</p>
            </div>
          )}
        </div>
      )}
      <Bullets title="Areas for Improvement" items={textList(quality?.improvements)} />
      <Bullets title="Strengths" items={textList(quality?.strengths)} />
      {intent && (
        <div className="space-y-2 rounded-lg border border-base-300 p-3">
          <h4 className="font-semibold">Intent Extraction</h4>
          {typeof intent.taskType === 'string' && (
            <div className="text-sm">
              <span className="text-base-content/60">Task Type </span>
              <span className="badge badge-primary badge-sm">{words(intent.taskType)}</span>
            </div>
          )}
          {typeof intent.primaryGoal === 'string' && <ListOrText title="Primary Goal" value={intent.primaryGoal} />}
          {technologies.length > 0 && (
            <div>
              <h4 className="text-sm font-semibold">Technologies</h4>
              <div className="flex flex-wrap gap-1">
                {technologies.map((t) => (
                  <span key={t} className="badge badge-outline badge-sm">{t}</span>
                ))}
              </div>
            </div>
          )}
          <ListOrText title="Challenges" value={intent.challenges} />
          <ListOrText title="Secondary Goals" value={intent.secondaryGoals} />
        </div>
      )}
    </Panel>
  );
}

function FlagRow(props: { title: string; on: boolean; onIcon: LucideIcon; yes: string; no: string; note: string | null }) {
  const Icon = props.on ? props.onIcon : Meh;
  return (
    <div className="flex items-center gap-3 rounded-lg bg-base-200 p-3">
      <Icon size={20} className={props.on ? 'text-success' : 'text-base-content/40'} />
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold">{props.title}</div>
        <div className="text-xs text-base-content/70">{props.on ? props.yes : props.no}</div>
        {props.note && <div className="text-xs text-base-content/60">{props.note}</div>}
      </div>
      <span className={`badge badge-sm ${props.on ? 'badge-success' : 'badge-ghost'}`}>{props.on ? '✓ Yes' : '✗ No'}</span>
    </div>
  );
}

function QualityPanel({ quality }: { quality: NonNullable<SessionMetricsRecord['quality']> }) {
  const affirmations = quality.overTopAffirmations;
  return (
    <Panel icon={CheckCircle2} title="Quality" subtitle="Task success rates and AI usage process quality">
      <FlagRow
        title="Used Plan Mode"
        on={quality.usedPlanMode}
        onIcon={CheckCircle2}
        yes="Excellent! Used proper planning discipline"
        no="Consider using plan mode for complex tasks"
        note={quality.exitPlanModeCount > 0 ? `Used ExitPlanMode ${quality.exitPlanModeCount} time(s)` : null}
      />
      <FlagRow
        title="Todo Tracking"
        on={quality.usedTodoTracking}
        onIcon={ListChecks}
        yes="Great task organization!"
        no="TodoWrite helps track progress"
        note={quality.todoWriteCount > 0 ? `Used TodoWrite ${quality.todoWriteCount} time(s)` : null}
      />
      <div className="flex items-center gap-3 rounded-lg bg-base-200 p-3">
        {affirmations > 0 ? <TriangleAlert size={20} className="text-warning" /> : <CheckCircle2 size={20} className="text-success" />}
        <div className="min-w-0 flex-1">
          <div className="text-sm font-semibold">Over-the-Top Affirmations</div>
          <div className="text-xs text-base-content/70">
            {affirmations === 0 ? 'Professional tone maintained' : `${affirmations} excessive affirmations detected`}
          </div>
          {quality.overTopAffirmationsPhrases.length > 0 && (
            <div className="text-xs text-base-content/60">Phrases: {quality.overTopAffirmationsPhrases.join(', ')}</div>
          )}
        </div>
        <span className={`badge badge-sm ${affirmations === 0 ? 'badge-success' : 'badge-warning'}`}>{affirmations}</span>
      </div>
      <Tiles>
        <MetricTile label="Task Success Rate" value={fromText(quality.taskSuccessRate)} type="percentage" metricId="task-success-rate" tooltip="Percentage of operations that succeeded" />
        <MetricTile label="Iteration Count" value={quality.iterationCount} metricId="iteration-count" tooltip="Number of refinement cycles needed" />
        <MetricTile label="Process Quality Score" value={fromText(quality.processQualityScore)} type="percentage" metricId="process-quality-score" tooltip="Score for good AI usage practices (plan mode gives 30pts, todo tracking gives 20pts)" />
        <MetricTile label="Affirmations" value={affirmations} metricId="affirmations" tooltip="Count of over-the-top affirmations like 'You're absolutely right!'" />
      </Tiles>
    </Panel>
  );
}

function Panels({ metrics }: { metrics: SessionMetricsRecord }) {
  const { usage, context, error, engagement, quality, performance, gitDiff } = metrics;
  return (
    <>
      {usage && (usage.readWriteRatio !== null || usage.inputClarityScore !== null) && (
        <Panel icon={BarChart3} title="Usage Efficiency" subtitle="AI navigation efficiency and input quality analysis">
          <Tiles>
            <MetricTile label="Read/Write Ratio" value={fromText(usage.readWriteRatio)} suffix=":1" metricId="read-write-ratio" tooltip="Reads per write (lower is better - high means AI is 'lost')" />
            <MetricTile label="Input Clarity Score" value={fromText(usage.inputClarityScore)} type="percentage" metricId="input-clarity-score" tooltip="Technical terms and code snippets density" />
          </Tiles>
        </Panel>
      )}
      {context && (
        <Panel icon={Brain} title="Context Management" subtitle="Token usage, cache efficiency, and context compaction tracking">
          <Tiles>
            <MetricTile label="Total Input Tokens" value={context.totalInputTokens} tooltip="Sum of all input tokens sent to API across the entire session" />
            <MetricTile label="Cached Input Tokens" value={context.totalCacheRead} tooltip="Sum of input tokens read from the prompt cache, not counted in Total Input Tokens" />
            <MetricTile label="Total Output Tokens" value={context.totalOutputTokens} tooltip="Sum of all tokens generated by the AI (responses)" />
            <MetricTile label="Compaction Events" value={context.compactEventCount} metricId="compaction-events" tooltip="Number of times the session hit context limits and required compaction" />
          </Tiles>
          <Divider label="Context Status" />
          <Tiles>
            <MetricTile label="Current Context" value={context.contextLength} suffix=" tokens" tooltip="Current context window size from most recent API call" />
            <MetricTile label="Context Window" value={context.contextWindowSize} suffix=" tokens" tooltip="Model's maximum context capacity (200K tokens)" />
            {/* A utilisation of 0 means no reading was taken, not an empty context. */}
            <MetricTile label="Context Usage" value={context.contextUtilizationPercent || null} type="percentage" metricId="context-utilization" tooltip="Current context as percentage of max context window" />
            <MetricTile label="Avg Tokens/Message" value={context.avgTokensPerMessage} tooltip="Average input tokens per message" />
          </Tiles>
        </Panel>
      )}
      {error && (
        <Panel icon={AlertOctagon} title="Errors & Recovery" subtitle="Error tracking and recovery patterns">
          <Tiles>
            <MetricTile label="Error Count" value={error.errorCount} metricId="error-count" tooltip="Total number of errors encountered" />
            <MetricTile label="Fatal Errors" value={error.fatalErrors} metricId="fatal-errors" tooltip="Critical errors that stopped progress" />
            <MetricTile label="Recovery Attempts" value={error.recoveryAttempts} metricId="recovery-attempts" tooltip="Number of times AI retried after errors" />
            <MetricTile label="Error Types" value={error.errorTypes.length} tooltip="Unique categories of errors" />
          </Tiles>
          {error.errorTypes.length > 0 && (
            <div>
              <h4 className="mb-1 text-sm font-semibold">Error Categories</h4>
              <div className="flex flex-wrap gap-1">
                {error.errorTypes.map((type) => (
                  <span key={type} className="badge badge-error badge-outline badge-sm">{words(type)}</span>
                ))}
              </div>
            </div>
          )}
        </Panel>
      )}
      {engagement && (engagement.interruptionRate !== null || engagement.sessionLengthMinutes !== null) && (
        <Panel icon={Users} title="Engagement" subtitle="User patience and session duration patterns">
          <Tiles>
            <MetricTile label="Interruption Rate" value={fromText(engagement.interruptionRate)} type="percentage" metricId="interruption-rate" tooltip="Percentage of responses interrupted by user" />
            <MetricTile label="Total Interruptions" value={engagement.totalInterruptions} metricId="total-interruptions" tooltip="Total number of times user interrupted AI" />
            <MetricTile label="Session Length" value={fromText(engagement.sessionLengthMinutes)} suffix=" min" metricId="session-length" tooltip="Active interaction time in minutes" />
          </Tiles>
        </Panel>
      )}
      {quality && <QualityPanel quality={quality} />}
      {performance && (performance.responseLatencyMs !== null || performance.taskCompletionTimeMs !== null) && (
        <Panel icon={Clock} title="Performance" subtitle="AI response speed and task completion efficiency">
          <Tiles>
            <MetricTile label="Response Latency" value={fromText(performance.responseLatencyMs)} type="duration" metricId="response-latency" tooltip="Average time to respond to user messages" />
            <MetricTile label="Task Completion Time" value={fromText(performance.taskCompletionTimeMs)} type="duration" metricId="task-completion-time" tooltip="Total time to complete user's goal" />
          </Tiles>
        </Panel>
      )}
      {gitDiff && gitDiff.totalFiles !== 0 && (
        <Panel icon={GitCompare} title="Code Changes" subtitle="Git diff analysis and navigation efficiency">
          <Tiles>
            <MetricTile label="Files Changed" value={gitDiff.totalFiles} tooltip="Total number of files modified or added" />
            <MetricTile label="Lines Added" value={gitDiff.linesAdded ?? 0} tooltip="Total lines added across all files" />
            <MetricTile label="Lines Removed" value={gitDiff.linesRemoved ?? 0} tooltip="Total lines deleted across all files" />
            <MetricTile label="Net Change" value={gitDiff.netLines ?? 0} tooltip="Lines added minus lines removed (growth or reduction)" />
          </Tiles>
          <Divider label="Navigation Efficiency" />
          <Tiles>
            <MetricTile label="Lines Read / Changed" value={fromText(gitDiff.linesReadPerChanged)} suffix=":1" metricId="lines-read-per-changed" tooltip="Lines read per line changed - lower is better (efficient navigation)" />
            <MetricTile label="Reads / File" value={fromText(gitDiff.readsPerFile)} metricId="reads-per-file" tooltip="Read operations per file changed - lower is better" />
            <MetricTile label="Lines/Min" value={fromText(gitDiff.linesPerMinute)} metricId="lines-per-minute" tooltip="Code velocity - lines changed per minute" />
            <MetricTile label="Lines/Tool" value={fromText(gitDiff.linesPerTool)} metricId="lines-per-tool" tooltip="Lines changed per tool use - higher is better" />
          </Tiles>
        </Panel>
      )}
    </>
  );
}

export function MetricsView({ metrics, loading, onProcess, processing = false, aiSummary, aiQualityScore, aiMetadata }: MetricsViewProps) {
  if (loading)
    return (
      <div className="flex items-center gap-2 p-6 text-base-content/70">
        <span className="loading loading-spinner" /> Loading metrics...
      </div>
    );
  if (!metrics)
    return (
      <section className="card bg-base-100 shadow-sm">
        <div className="card-body items-center gap-3 text-center">
          <Gauge size={36} className="text-base-content/40" />
          <h3 className="text-lg font-semibold">No Metrics Available</h3>
          {onProcess ? (
            <>
              <p className="text-sm text-base-content/70">This session hasn't been processed yet. Process it to generate comprehensive metrics.</p>
              {processing ? (
                <button type="button" className="btn btn-primary btn-sm" disabled>
                  <Loader2 size={14} className="animate-spin" /> Processing...
                </button>
              ) : (
                <button type="button" className="btn btn-primary btn-sm" onClick={onProcess}>
                  Process Session
                </button>
              )}
            </>
          ) : (
            <p className="text-sm text-base-content/70">
              This session does not have a transcript file. Metrics cannot be generated for metrics-only sessions.
            </p>
          )}
        </div>
      </section>
    );
  return (
    <div className="space-y-4">
      <AiAssessment summary={aiSummary} score={aiQualityScore} metadata={aiMetadata} />
      <div className="flex flex-wrap items-baseline justify-between gap-2">
        <h2 className="flex items-center gap-2 text-lg font-semibold">
          <Code2 size={18} /> Session Metrics
        </h2>
        <span className="text-xs text-base-content/60">Last updated: {formatDateTime(metrics.createdAt)}</span>
      </div>
      <Panels metrics={metrics} />
    </div>
  );
}
