import { errorMessage, type MetricResult } from '../metrics/base';
import type { GitDiffData } from '../parser/types';
import { processorFor } from '../worker/compute';
import { runMetrics, type ContentSource } from '../worker/run-metrics';
import type { AnalyticsBackend, Row } from './backend';
import { storeMetricsRows } from './metrics-writer';

/** The columns of a session the metrics need besides its text. */
export const SESSION_FACTS_COLUMNS =
  'provider, file_path, session_id, cwd, first_commit_hash, latest_commit_hash, session_start_time, session_end_time';
const FACTS_SQL = `SELECT ${SESSION_FACTS_COLUMNS} FROM agent_sessions WHERE session_id = ?`;

const present = (v: unknown) => v !== null && v !== undefined && v !== '';

/** The changes of the session's git range, from its row; none without a repository or a first commit. */
export async function gitDiffFor(backend: AnalyticsBackend, row: Row): Promise<GitDiffData | undefined> {
  try {
    if (!present(row.cwd) || !present(row.first_commit_hash)) return undefined;
    const isActive = !present(row.session_end_time);
    const diffs = await backend.getSessionGitDiff({
      cwd: String(row.cwd),
      firstCommitHash: String(row.first_commit_hash),
      latestCommitHash: row.latest_commit_hash as string,
      isActive,
      sessionStartTime: present(row.session_start_time) ? Number(row.session_start_time) : null,
      sessionEndTime: present(row.session_end_time) ? Number(row.session_end_time) : null,
    });
    if (!Array.isArray(diffs) || diffs.length === 0) return undefined;
    return { files: diffs.map((d) => ({ path: d.new_path, stats: d.stats })), isUnstaged: isActive };
  } catch (error) {
    console.warn('Failed to fetch git diff for metrics processing:', errorMessage(error));
    return undefined;
  }
}

/** The session's row as the git range needs it; none when it cannot be read (the metrics go without git). */
async function factsRow(backend: AnalyticsBackend, sessionId: string): Promise<Row> {
  try {
    const [row] = await backend.executeSql(FACTS_SQL, [sessionId]);
    return row ?? {};
  } catch (error) {
    console.warn('Failed to fetch git diff for metrics processing:', errorMessage(error));
    return {};
  }
}

export async function storeSessionMetrics(
  backend: AnalyticsBackend,
  sessionId: string,
  provider: string,
  results: MetricResult[],
  now = Date.now(),
): Promise<void> {
  await storeMetricsRows(backend, [{ sessionId, provider, results }], now);
}

/**
 * The metric results of one session (its row `row`), its text fetched from `source` where it
 * is computed; nothing is stored.
 */
export async function sessionMetrics(
  backend: AnalyticsBackend,
  row: Row,
  source: ContentSource | string,
  userId = 'local',
): Promise<MetricResult[]> {
  const sessionId = String(row.session_id);
  const provider = String(row.provider);
  processorFor(provider);
  const gitDiff = await gitDiffFor(backend, row);
  const context = { sessionId, tenantId: 'local', userId, provider, ...(gitDiff && { gitDiffData: gitDiff }) };
  return runMetrics(typeof source === 'string' ? { provider, content: source, context } : { provider, source, context });
}

/** Computes and stores the metrics of one session from its canonical text. */
export async function processSession(
  backend: AnalyticsBackend,
  sessionId: string,
  provider: string,
  content: string,
  userId = 'local',
): Promise<MetricResult[]> {
  try {
    processorFor(provider);
    const row = await factsRow(backend, sessionId);
    const results = await sessionMetrics(backend, { ...row, session_id: sessionId, provider }, content, userId);
    await storeSessionMetrics(backend, sessionId, provider, results);
    return results;
  } catch (error) {
    const message = errorMessage(error);
    console.error(`Failed to process session ${sessionId}:`, message);
    throw error instanceof Error ? error : new Error(message);
  }
}
