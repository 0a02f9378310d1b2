import { errorMessage, type MetricResult } from '../metrics/base';
import type { GitDiffData } from '../parser/types';
import { processorFor } from '../worker/compute';
import { runMetrics } from '../worker/run-metrics';
import { randomUuid, type AnalyticsBackend } from './backend';
import { INSERT_METRICS_SQL, MARK_METRICS_COMPLETED_SQL, metricsRow } from './metrics-row';

const GIT_SQL =
  'SELECT cwd, first_commit_hash, latest_commit_hash, session_start_time, session_end_time FROM agent_sessions WHERE session_id = ?';

const present = (v: unknown) => v !== null && v !== undefined && v !== '';

async function gitDiffData(backend: AnalyticsBackend, sessionId: string): Promise<GitDiffData | undefined> {
  try {
    const [row] = await backend.executeSql(GIT_SQL, [sessionId]);
    if (!row || !present(row.cwd) || !present(row.first_commit_hash)) return undefined;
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

export async function storeSessionMetrics(
  backend: AnalyticsBackend,
  sessionId: string,
  provider: string,
  results: MetricResult[],
  now = Date.now(),
): Promise<void> {
  const params = metricsRow({ id: randomUuid(), sessionId, provider, now }, results);
  await backend.executeSql(INSERT_METRICS_SQL, params);
  await backend.executeSql(MARK_METRICS_COMPLETED_SQL, [now, sessionId]);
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
    const gitDiff = await gitDiffData(backend, sessionId);
    const results = await runMetrics({
      provider,
      content,
      context: { sessionId, tenantId: 'local', userId, provider, ...(gitDiff && { gitDiffData: gitDiff }) },
    });
    await storeSessionMetrics(backend, sessionId, provider, results);
    return results;
  } catch (error) {
    const message = errorMessage(error);
    console.error(`Failed to process session ${sessionId}:`, message);
    throw error instanceof Error ? error : new Error(message);
  }
}
