// One session's AI analysis: four tasks through the chosen vendor, then the stored answers.
import { errorMessage } from '../metrics/base';
import type { ParsedTranscript } from '../parser/types';
import { ProcessorRegistry } from '../processors/providers';
import type { AnalyticsBackend } from '../store/backend';
import { ClaudeAdapter, GeminiAdapter, OpenAIAdapter, type BaseAiAdapter } from './adapters';
import { AiServiceError, type FetchLike } from './clients';
import type { AiVendor } from './models';
import { AI_TASKS, type IntentAnswer, type PhaseAnswer, type QualityAnswer, type TaskContext } from './tasks';

export interface AiSettings {
  keys: Partial<Record<AiVendor, string | null | undefined>>;
  preferredAiProvider?: string;
  models: Partial<Record<AiVendor, string>>;
  fetch: FetchLike;
}

export interface SignedInUser {
  name?: string | null;
  username?: string | null;
  tenantId?: string | null;
}

export interface AnalysisResults {
  summary?: string;
  qualityScore?: number;
  metadata: { 'intent-extraction'?: IntentAnswer; 'quality-assessment'?: QualityAnswer };
  phaseAnalysis?: PhaseAnswer;
}

export interface Progress {
  name: string;
  description: string;
  percentage: number;
}

export const hasAnyKey = (keys: AiSettings['keys']) => Boolean(keys.claude || keys.gemini || keys.openai);

export function chooseAdapter(settings: AiSettings): BaseAiAdapter | null {
  const { keys, models, fetch } = settings;
  const make: Record<AiVendor, (key: string) => BaseAiAdapter> = {
    claude: (key) => new ClaudeAdapter(key, fetch, models.claude),
    openai: (key) => new OpenAIAdapter(key, fetch, models.openai),
    gemini: (key) => new GeminiAdapter(key, fetch, models.gemini),
  };
  const preferred = settings.preferredAiProvider || 'auto';
  if (preferred === 'auto') {
    const vendor = (['claude', 'openai', 'gemini'] as const).find((v) => keys[v]);
    return vendor ? make[vendor](keys[vendor]!) : null;
  }
  if (preferred === 'claude' || preferred === 'openai' || preferred === 'gemini') {
    const key = keys[preferred];
    return key ? make[preferred](key) : null;
  }
  return null;
}

export function taskContext(sessionId: string, session: ParsedTranscript, user?: SignedInUser | null): TaskContext {
  return {
    sessionId,
    tenantId: user?.tenantId || 'local',
    userId: user?.username || 'local',
    provider: session.provider,
    session,
    ...(user && (user.name || user.username) && { user: { name: user.name || user.username || '', username: user.username || '' } }),
  };
}

const STEPS = [
  ['Generating Summary', 'Creating AI-powered session summary', 20, 'Summary task failed:'],
  ['Extracting Intent', 'Identifying goals and technologies', 40, 'Intent extraction failed:'],
  ['Assessing Quality', 'Evaluating session quality and effectiveness', 60, 'Quality assessment failed:'],
  ['Analyzing Phases', 'Breaking down session into distinct phases', 80, 'Phase analysis failed:'],
] as const;

/**
 * Runs the four tasks. A vendor answer outside 2xx ends the run without storing anything (the
 * error keeps its status); an answer that fails to parse or check costs only its task.
 */
export async function runAnalysis(
  adapter: BaseAiAdapter,
  context: TaskContext,
  progress?: (p: Progress) => void,
): Promise<AnalysisResults> {
  const results: AnalysisResults = { metadata: {} };
  const tasks = AI_TASKS();
  for (let i = 0; i < tasks.length; i += 1) {
    const [name, description, percentage, failure] = STEPS[i]!;
    progress?.({ name, description, percentage });
    const result = await adapter.executeTask(tasks[i]!, context);
    if (!result.success) {
      const message = result.metadata?.error ?? 'Unknown error';
      if (result.metadata?.status !== undefined) throw new AiServiceError(message, result.metadata.status);
      console.warn(failure, message);
      continue;
    }
    if (i === 0) results.summary = result.output as string;
    if (i === 1) results.metadata['intent-extraction'] = result.output as IntentAnswer;
    if (i === 2) {
      results.qualityScore = (result.output as QualityAnswer).score;
      results.metadata['quality-assessment'] = result.output as QualityAnswer;
    }
    if (i === 3) results.phaseAnalysis = result.output as PhaseAnswer;
  }
  return results;
}

export const STORE_AI_SQL =
  "UPDATE agent_sessions SET ai_model_summary = ?, ai_model_quality_score = ?, ai_model_metadata = ?, ai_model_phase_analysis = ?, processing_status = 'completed', processed_at = ?, synced_to_server = 0 WHERE session_id = ?";

export async function storeAiResults(backend: AnalyticsBackend, sessionId: string, results: AnalysisResults, now = Date.now()): Promise<void> {
  try {
    await backend.executeSql(STORE_AI_SQL, [
      results.summary || null,
      // The column is read back as an integer; the exact score stays in the metadata.
      results.qualityScore === undefined ? null : Math.round(results.qualityScore),
      Object.keys(results.metadata).length > 0 ? JSON.stringify(results.metadata) : null,
      results.phaseAnalysis === undefined ? null : JSON.stringify(results.phaseAnalysis),
      now,
      sessionId,
    ]);
  } catch (error) {
    console.error('Failed to store AI results:', errorMessage(error));
    throw error;
  }
}

const CREDENTIAL_WORDS = ['400', '401', '403', 'invalid', 'api key', 'api_key', 'unauthorized', 'authentication', 'credentials', 'permission'];

/** Whether a failure's message reads as a refused credential or access right, which no retry mends. */
export function isCredentialKind(message: string): boolean {
  const lower = message.toLowerCase();
  return CREDENTIAL_WORDS.some((word) => lower.includes(word)) || /\b4\d\d\b/.test(lower);
}

/** Analyses and stores one session; null when no vendor can be asked or its results could not be kept. */
export async function processSessionWithAi(
  backend: AnalyticsBackend,
  settings: AiSettings,
  sessionId: string,
  session: ParsedTranscript,
  options: { user?: SignedInUser | null; progress?: (p: Progress) => void } = {},
): Promise<AnalysisResults | null> {
  if (!hasAnyKey(settings.keys)) return null;
  const adapter = chooseAdapter(settings);
  if (!adapter) return null;
  let results: AnalysisResults;
  try {
    results = await runAnalysis(adapter, taskContext(sessionId, session, options.user), options.progress);
  } catch (error) {
    console.error('AI Processing failed:', errorMessage(error));
    throw error;
  }
  if (results.summary !== undefined || results.qualityScore !== undefined || results.phaseAnalysis !== undefined) {
    try {
      await storeAiResults(backend, sessionId, results);
    } catch (error) {
      console.error('AI Processing failed:', errorMessage(error));
      if (isCredentialKind(errorMessage(error))) throw error;
      return null;
    }
  }
  options.progress?.({ name: 'Complete', description: 'Processing finished successfully', percentage: 100 });
  return results;
}

// The scheduler's pass.

export const AI_PASS_INTERVAL_MS = 60_000;
const WINDOW_MS = 3_600_000;

export const DUE_SESSIONS_SQL =
  "SELECT session_id, provider, file_path, session_end_time FROM agent_sessions WHERE core_metrics_status = 'completed' AND processing_status = 'pending' AND session_end_time IS NOT NULL AND (? - session_end_time) > ? AND session_end_time > ? LIMIT 10";

export const MARK_AI_FAILED_SQL = "UPDATE agent_sessions SET processing_status = 'failed' WHERE session_id = ?";

export interface PassOptions {
  backend: AnalyticsBackend;
  /** The delay setting in minutes; missing or 0 counts as 10. */
  delayMinutes: number | undefined;
  /** Sessions being handled by a pass still running. */
  handling: Set<string>;
  analyse: (sessionId: string, session: ParsedTranscript) => Promise<unknown>;
  onDone?: (sessionId: string) => void;
  now?: number;
}

/** Sessions ended more than the delay and less than the delay plus an hour ago, one after another. */
export async function runAiPass(options: PassOptions): Promise<void> {
  const { backend, handling } = options;
  try {
    const delay = (options.delayMinutes || 10) * 60_000;
    const now = options.now ?? Date.now();
    const rows = await backend.executeSql(DUE_SESSIONS_SQL, [now, delay, now - delay - WINDOW_MS]);
    const registry = new ProcessorRegistry();
    for (const row of rows) {
      const sessionId = String(row.session_id);
      if (handling.has(sessionId)) continue;
      handling.add(sessionId);
      try {
        const provider = String(row.provider);
        const content = await backend.getSessionContent({ provider, filePath: String(row.file_path), sessionId });
        const processor = registry.getProcessor(provider);
        if (!processor) {
          console.warn(`No processor found for provider: ${provider}`);
          continue;
        }
        await options.analyse(sessionId, processor.parseSession(content, provider));
        options.onDone?.(sessionId);
      } catch (error) {
        console.error(`Failed to process AI for session ${sessionId}:`, errorMessage(error));
        // Only a rejected key is final; any other answer is tried again on a later pass.
        if (error instanceof AiServiceError && (error.status === 401 || error.status === 403))
          await backend.executeSql(MARK_AI_FAILED_SQL, [sessionId]).catch((e: unknown) => console.error('Error in delayed AI processing:', errorMessage(e)));
      } finally {
        handling.delete(sessionId);
      }
    }
  } catch (error) {
    console.error('Error in delayed AI processing:', errorMessage(error));
  }
}
