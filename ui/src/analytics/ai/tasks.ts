// The four analyses: each builds its prompt from the parsed session and checks the answer.
import { personMessages } from '../metrics/base';
import { messageText, toolUseOf, type ParsedTranscript, type TranscriptMessage } from '../parser/types';

export const MAX_MESSAGE_CHARS = 1000;
export const MAX_PROMPT_CHARS = 100_000;

export interface TaskContext {
  sessionId: string;
  tenantId: string;
  userId: string;
  provider: string;
  session: ParsedTranscript;
  user?: { name: string; username: string };
}

export interface TaskConfig {
  taskType: string;
  prompt: string;
  responseFormat: { type: 'text' | 'json' };
}

export type Placeholders = Record<string, string | number>;

export function promptUserName(context: TaskContext): string {
  const first = context.user?.name.trim().split(/\s+/)[0];
  if (first) return first;
  if (context.user?.username) return `@${context.user.username}`;
  return 'the user';
}

/** Every {{name}} of the template, filled; a missing value is empty. */
export function fillTemplate(template: string, values: Placeholders): string {
  return template.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => (values[name] === undefined ? '' : String(values[name])));
}

const clip = (text: string) => (text.length > MAX_MESSAGE_CHARS ? `${text.slice(0, MAX_MESSAGE_CHARS)}... [truncated]` : text);

/** The person's own messages: agent-written prompts and injected texts are left out. */
const userMessages = (session: ParsedTranscript) => personMessages(session.messages).filter((m) => m.type === 'user');
const isPerson = (m: TranscriptMessage) => m.type === 'user' && m.metadata.isSidechain !== true && m.metadata.isMeta !== true;

function toolNames(session: ParsedTranscript): string[] {
  return session.messages
    .filter((m) => m.type === 'assistant' || m.type === 'tool_use')
    .flatMap((m) => toolUseOf(m)?.name ?? []);
}

const durationMinutes = (session: ParsedTranscript) => Math.round(session.duration / 60_000);

/** Texts joined until the budget is spent; what does not fit is left out whole. */
function within(pieces: string[], separator: string, budget: number): string {
  const kept: string[] = [];
  let size = 0;
  for (const piece of pieces) {
    size += piece.length + separator.length;
    if (size > budget) break;
    kept.push(piece);
  }
  return kept.join(separator);
}

const record = (value: unknown): Record<string, unknown> | null =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);

export abstract class BaseAiTask {
  abstract readonly taskType: string;
  abstract readonly name: string;
  protected abstract readonly template: string;
  protected abstract readonly format: 'text' | 'json';
  /** Fewest messages the session needs. */
  protected readonly minMessages: number = 1;

  getConfig(): TaskConfig {
    return { taskType: this.taskType, prompt: this.template, responseFormat: { type: this.format } };
  }

  canExecute(context: TaskContext): boolean {
    const complete = Boolean(context.sessionId && context.tenantId && context.userId && context.provider && context.session);
    return complete && context.session.messages.length >= this.minMessages;
  }

  abstract prepareInput(context: TaskContext): Placeholders;
  abstract processOutput(raw: unknown, context: TaskContext): unknown;

  /** The filled prompt, kept within MAX_PROMPT_CHARS. */
  buildPrompt(context: TaskContext): string {
    return fillTemplate(this.template, this.prepareInput(context));
  }

  /** What the template leaves of the prompt budget for its long placeholder. */
  protected budget(context: TaskContext, fixed: Placeholders): number {
    return MAX_PROMPT_CHARS - fillTemplate(this.template, { ...fixed, userName: promptUserName(context) }).length;
  }
}

export class SessionSummaryTask extends BaseAiTask {
  readonly taskType = 'session-summary';
  readonly name = 'Session Summary';
  protected readonly format = 'text' as const;
  protected readonly template = `You are analyzing an AI coding agent session.

Write a concise summary (2-3 sentences) of what {{userName}} was trying to accomplish and what the AI agent did.

Session details:
- Provider: {{provider}}
- Duration: {{durationMinutes}} minutes
- Messages: {{messageCount}}
- Tools used: {{toolsUsed}}

{{userName}}'s messages:
- {{userMessages}}

Assistant responses:
- {{assistantResponses}}

Assistant actions:
{{assistantActions}}

Write a clear, professional 2-3 sentence summary. Always refer to the person as {{userName}}, never as "the user".`;

  prepareInput(context: TaskContext): Placeholders {
    const { session } = context;
    const first10 = (list: TranscriptMessage[]) => list.map(messageText).filter((t) => t.trim() !== '').slice(0, 10).map(clip);
    const users = first10(userMessages(session));
    const replies = first10(session.messages.filter((m) => m.type === 'assistant'));
    const names = toolNames(session);
    const minutes = durationMinutes(session);
    return {
      userName: promptUserName(context),
      provider: context.provider,
      durationMinutes: session.duration === 0 ? 'Unknown' : minutes,
      messageCount: session.messages.length,
      userMessages: users.length > 0 ? users.join('\n- ') : 'No user messages found',
      assistantResponses: replies.length > 0 ? replies.join('\n- ') : 'No assistant responses found',
      toolsUsed: names.length > 0 ? [...new Set(names)].join(', ') : 'None',
      assistantActions: names.length > 0 ? names.slice(0, 20).join(', ') : 'No tool uses found',
    };
  }

  processOutput(raw: unknown): string {
    return String(raw).trim();
  }
}

export const TASK_TYPES = ['feature_development', 'bug_fix', 'refactoring', 'learning', 'debugging', 'other'] as const;

export interface IntentAnswer {
  primaryGoal: string;
  secondaryGoals: string[];
  technologies: string[];
  challenges: string[];
  taskType: (typeof TASK_TYPES)[number];
}

export class IntentExtractionTask extends BaseAiTask {
  readonly taskType = 'intent-extraction';
  readonly name = 'Intent Extraction';
  protected readonly format = 'json' as const;
  protected readonly template = `Analyze the messages {{userName}} wrote in an AI coding agent session and extract their intent.

Identify:
1. The primary goal {{userName}} wanted to achieve
2. Secondary goals
3. Technologies and frameworks mentioned
4. Difficulties or challenges met

{{userName}}'s messages:
{{userMessages}}

Answer with this JSON object:
{
  "primaryGoal": "the main goal",
  "secondaryGoals": ["..."],
  "technologies": ["..."],
  "challenges": ["..."],
  "taskType": "feature_development" | "bug_fix" | "refactoring" | "learning" | "debugging" | "other"
}`;

  override canExecute(context: TaskContext): boolean {
    return super.canExecute(context) && userMessages(context.session).length > 0;
  }

  prepareInput(context: TaskContext): Placeholders {
    const entries = userMessages(context.session)
      .map((m, i) => `[${i + 1}] ${clip(messageText(m))}`)
      .filter((entry) => entry.length > 4 && !/^\[\d+\] $/.test(entry));
    const budget = this.budget(context, { userMessages: '' });
    return {
      userName: promptUserName(context),
      userMessages: entries.length > 0 ? within(entries, '\n\n', budget) : 'No user messages found',
    };
  }

  processOutput(raw: unknown): IntentAnswer {
    const answer = record(raw);
    if (!answer) throw new Error('Intent extraction output must be an object');
    if (typeof answer.primaryGoal !== 'string' || answer.primaryGoal === '')
      throw new Error('Primary goal is required and must be a string');
    const taskType = TASK_TYPES.find((t) => t === answer.taskType) ?? 'other';
    return {
      primaryGoal: answer.primaryGoal,
      secondaryGoals: texts(answer.secondaryGoals),
      technologies: texts(answer.technologies),
      challenges: texts(answer.challenges),
      taskType,
    };
  }
}

export interface QualityAnswer {
  score: number;
  reasoning: string;
  strengths: string[];
  improvements: string[];
}

export class QualityAssessmentTask extends BaseAiTask {
  readonly taskType = 'quality-assessment';
  readonly name = 'Quality Assessment';
  protected readonly format = 'json' as const;
  protected readonly template = `Assess how well {{userName}} set the AI coding agent up for success in this session. Give a score from 0 to 100.

Session details:
- Provider: {{provider}}
- Duration: {{durationMinutes}} minutes
- Messages: {{messageCount}}
- User interruptions: {{interruptionCount}}
- Tools used: {{toolCount}}
- Errors: {{errorCount}}

Judge the factors {{userName}} controls:
1. Context quality: file paths, specifications and examples given upfront
2. Prompt clarity: specific, unambiguous requests
3. Steering effectiveness: timely, useful corrections
4. Process discipline: use of plan mode and to-do tracking
5. Efficiency indicators: few errors, a low read/write ratio

Errors are a normal part of exploration, and some interruptions are good steering.

Answer with this JSON object:
{
  "score": 0-100,
  "reasoning": "why",
  "strengths": ["strength 1", "strength 2"],
  "improvements": ["improvement 1", "improvement 2"]
}`;

  prepareInput(context: TaskContext): Placeholders {
    const { session } = context;
    let interruptions = 0;
    for (let i = 1; i < session.messages.length; i += 1)
      if (isPerson(session.messages[i]!) && isPerson(session.messages[i - 1]!)) interruptions += 1;
    const errors = session.messages.filter((m) => /error|failed|exception/.test(messageText(m).toLowerCase())).length;
    return {
      userName: promptUserName(context),
      provider: context.provider,
      durationMinutes: durationMinutes(session),
      messageCount: session.messages.length,
      interruptionCount: interruptions,
      toolCount: new Set(toolNames(session)).size,
      errorCount: errors,
    };
  }

  processOutput(raw: unknown): QualityAnswer {
    const answer = record(raw);
    if (!answer) throw new Error('Quality assessment output must be an object');
    const { score } = answer;
    if (typeof score !== 'number' || !Number.isFinite(score) || score < 0 || score > 100)
      throw new Error('Quality score must be a number between 0 and 100');
    return {
      score,
      reasoning: typeof answer.reasoning === 'string' ? answer.reasoning : '',
      strengths: texts(answer.strengths),
      improvements: texts(answer.improvements),
    };
  }
}

const PHASES: [string, string, string][] = [
  ['initial_specification', 'Initial Specification', 'The user describes what they want to accomplish'],
  ['analysis_planning', 'Analysis & Planning', 'The AI analyzes the requirements and creates a plan'],
  ['plan_modification', 'Plan Modification by User', 'The user requests changes or clarifications to the plan'],
  ['plan_agreement', 'Plan Agreement', 'Both parties agree on the approach'],
  ['execution', 'Execution', 'The AI executes the plan, making changes'],
  ['interruption', 'Interruption', 'The user interrupts or redirects the AI'],
  ['task_assignment', 'Task Assignment (parallel)', 'Multiple tasks are being worked on simultaneously (optional phase)'],
  ['completion', 'Completion', 'The initial task is completed'],
  ['correction', 'Correction', 'Issues are found and need to be fixed (e.g., not working, not right)'],
  ['final_completion', 'Final Completion', 'All issues resolved and task is done'],
];
export const PHASE_IDS = [...PHASES.map(([id]) => id), 'other'];

export interface Phase {
  phaseType: string;
  startStep: number;
  endStep: number;
  stepCount: number;
  summary: string;
  durationMs: number;
  timestamp?: unknown;
}

export interface PhaseAnswer {
  phases: Phase[];
  totalPhases: number;
  totalSteps: number;
  sessionDurationMs: number;
  pattern: string;
}

export class SessionPhaseAnalysisTask extends BaseAiTask {
  readonly taskType = 'session-phase-analysis';
  readonly name = 'Session Phase Analysis';
  protected readonly format = 'json' as const;
  protected override readonly minMessages = 3;
  protected readonly template = `Break this AI coding agent session between {{userName}} and the assistant into the phases that actually occurred.

Session details:
- Provider: {{provider}}
- Duration: {{durationMinutes}} minutes
- Messages: {{messageCount}}
- Start: {{sessionStart}}
- End: {{sessionEnd}}

Use this pattern as a guide:
{{phasePattern}}

Transcript:
{{transcript}}

For each phase give its type (one of the pattern's phases, or "other"), its first and last step (1-based), a 1-2 sentence summary and its approximate duration in milliseconds. Phases are sequential, do not overlap and may span several steps. Refer to the person as {{userName}}.

phaseType must be one of: ${PHASE_IDS.join(', ')}.

Answer with exactly this JSON object:
{
  "phases": [
    { "phaseType": "initial_specification", "startStep": 1, "endStep": 2, "stepCount": 2, "summary": "...", "durationMs": 0, "timestamp": "ISO time of the first step" }
  ],
  "totalPhases": 1,
  "totalSteps": {{messageCount}},
  "sessionDurationMs": {{sessionDurationMs}},
  "pattern": "initial_specification -> execution"
}`;

  prepareInput(context: TaskContext): Placeholders {
    const { session } = context;
    const userName = promptUserName(context);
    const valid = (d: Date) => !Number.isNaN(d.getTime());
    const steps = session.messages.map((m, i) => {
      const time = valid(m.timestamp) ? m.timestamp.toISOString() : 'unknown';
      const speaker = isPerson(m) ? userName : 'Assistant';
      let step = `Step ${i + 1} [${time}] - ${speaker}:\n  ${clip(messageText(m))}`;
      const tool = toolUseOf(m);
      if ((m.type === 'assistant' || m.type === 'tool_use') && tool) step += `\n  [Tools used: ${tool.name}]`;
      return step;
    });
    const fixed: Placeholders = {
      provider: context.provider,
      durationMinutes: session.duration === 0 ? 'Unknown' : durationMinutes(session),
      messageCount: session.messages.length,
      sessionStart: valid(session.startTime) ? session.startTime.toISOString() : 'Unknown',
      sessionEnd: valid(session.endTime) ? session.endTime.toISOString() : 'Unknown',
      sessionDurationMs: session.duration || 0,
      phasePattern: PHASES.map(([, name, description]) => `[${name}] - ${description}`).join('\n'),
    };
    return { ...fixed, userName, transcript: fitSteps(steps, this.budget(context, { ...fixed, transcript: '' })) };
  }

  processOutput(raw: unknown, context: TaskContext): PhaseAnswer {
    const answer = record(raw);
    if (!answer) throw new Error('Phase analysis output must be an object');
    if (!Array.isArray(answer.phases)) throw new Error('Phase analysis output must contain a phases array');
    const phases = answer.phases.map((value): Phase => {
      const phase = record(value) ?? {};
      if (typeof phase.phaseType !== 'string' || phase.phaseType === '') throw new Error('Each phase must have a phaseType string');
      if (typeof phase.startStep !== 'number' || typeof phase.endStep !== 'number')
        throw new Error('Each phase must have startStep and endStep numbers');
      if (phase.startStep > phase.endStep) throw new Error('Phase startStep must be <= endStep');
      if (typeof phase.summary !== 'string') throw new Error('Each phase must have a summary string');
      if (typeof phase.durationMs !== 'number') throw new Error('Each phase must have a durationMs number');
      return {
        phaseType: phase.phaseType,
        startStep: phase.startStep,
        endStep: phase.endStep,
        stepCount: typeof phase.stepCount === 'number' ? phase.stepCount : phase.endStep - phase.startStep + 1,
        summary: phase.summary,
        durationMs: phase.durationMs,
        timestamp: phase.timestamp,
      };
    });
    const number = (v: unknown, fallback: number) => (typeof v === 'number' ? v : fallback);
    return {
      phases,
      totalPhases: number(answer.totalPhases, phases.length),
      totalSteps: number(answer.totalSteps, context.session.messages.length || 0),
      sessionDurationMs: number(answer.sessionDurationMs, context.session.duration || 0),
      pattern: typeof answer.pattern === 'string' ? answer.pattern : 'unknown',
    };
  }
}

/**
 * The steps within the budget: the head and the tail of the session, with a line that names the
 * steps left out, so every step kept has its true number.
 */
export function fitSteps(steps: string[], budget: number): string {
  const separator = '\n\n';
  const all = steps.join(separator);
  if (all.length <= budget) return all;
  // Room for the line that names what was left out.
  const half = Math.max(0, Math.floor((budget - 60) / 2));
  const head: string[] = [];
  let size = 0;
  for (const step of steps) {
    if (size + step.length + separator.length > half) break;
    head.push(step);
    size += step.length + separator.length;
  }
  const tail: string[] = [];
  size = 0;
  for (let i = steps.length - 1; i >= head.length; i -= 1) {
    if (size + steps[i]!.length + separator.length > half) break;
    tail.unshift(steps[i]!);
    size += steps[i]!.length + separator.length;
  }
  const first = head.length + 1;
  const last = steps.length - tail.length;
  return [...head, `[Steps ${first} to ${last} left out for length]`, ...tail].join(separator);
}

export const AI_TASKS = () => [new SessionSummaryTask(), new IntentExtractionTask(), new QualityAssessmentTask(), new SessionPhaseAnalysisTask()];
