// A back end in memory for the tests: one agent_sessions row per session, every statement recorded.
import type { AnalyticsBackend, FileDiffLike, GitDiffArgs, Row } from './backend';
import { METRICS_COLUMNS } from './metrics-row';
import { PENDING_SESSIONS_SQL } from './pipeline';

export interface FakeSession {
  provider: string;
  file_path: string;
  content: string;
  cwd?: string | null;
  first_commit_hash?: string | null;
  latest_commit_hash?: string | null;
  session_start_time?: number | null;
  session_end_time?: number | null;
  core_metrics_status?: string;
}

export class FakeBackend implements AnalyticsBackend {
  readonly statements: { sql: string; params: unknown[] }[] = [];
  readonly contentReads: string[] = [];
  readonly gitCalls: GitDiffArgs[] = [];
  readonly sessions = new Map<string, FakeSession>();
  gitDiff: FileDiffLike[] | Error = [];
  /** Holds each content read until the test releases it. */
  gate: Promise<void> | null = null;

  async executeSql(sql: string, params: unknown[]): Promise<Row[]> {
    this.statements.push({ sql, params });
    if (sql.startsWith('SELECT') && sql.includes('FROM agent_sessions WHERE session_id = ?')) {
      const session = this.sessions.get(String(params[0]));
      return session ? [{ session_id: params[0], ...session }] : [];
    }
    if (sql === PENDING_SESSIONS_SQL) {
      // Status missing counts as the column's default, "pending".
      return [...this.sessions]
        .filter(([, session]) => (session.core_metrics_status ?? 'pending') === 'pending')
        .map(([session_id, session]) => ({ session_id, ...session }));
    }
    return [];
  }

  async getSessionContent(args: { provider: string; filePath: string; sessionId: string }): Promise<string> {
    this.contentReads.push(args.sessionId);
    if (this.gate) await this.gate;
    const session = this.sessions.get(args.sessionId);
    if (!session) throw new Error(`Failed to read session file for ${args.sessionId}`);
    return session.content;
  }

  async getSessionGitDiff(args: GitDiffArgs): Promise<FileDiffLike[]> {
    this.gitCalls.push(args);
    if (this.gitDiff instanceof Error) throw this.gitDiff;
    return this.gitDiff;
  }

  /** The stored metrics rows, as column → value, in the order written (a batch's one after another). */
  rows(): Record<string, unknown>[] {
    const width = METRICS_COLUMNS.length;
    return this.statements
      .filter((s) => s.sql.startsWith('INSERT OR REPLACE INTO session_metrics'))
      .flatMap((s) =>
        Array.from({ length: s.params.length / width }, (_, row) =>
          Object.fromEntries(METRICS_COLUMNS.map((column, i) => [column, s.params[row * width + i]])),
        ),
      );
  }
}
