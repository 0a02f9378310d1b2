// Recomputes a session's metrics once it has been quiet for the debounce time after a change.
import { errorMessage } from '../metrics/base';
import { poolSize } from '../worker/run-metrics';
import type { AnalyticsBackend, Row } from './backend';
import { MetricsWriter } from './metrics-writer';
import { SESSION_FACTS_COLUMNS, sessionMetrics } from './process-session';

const SESSION_SQL = `SELECT ${SESSION_FACTS_COLUMNS} FROM agent_sessions WHERE session_id = ? LIMIT 1`;

/** Sessions whose metrics were never computed for their latest change, newest first, with what their metrics need. */
export const PENDING_SESSIONS_SQL = `SELECT ${SESSION_FACTS_COLUMNS} FROM agent_sessions WHERE core_metrics_status IS NULL OR core_metrics_status = 'pending' ORDER BY session_end_time DESC NULLS LAST`;

/**
 * Runs at once at most: two per worker, so each worker fetches its next session while it
 * computes one, and a historical scan's burst never loads every transcript together.
 */
export const PIPELINE_CONCURRENCY = 2 * poolSize();

export interface PipelineOptions {
  backend: AnalyticsBackend;
  /** The debounce setting in seconds; missing or 0 counts as 10. */
  debounceSeconds: () => number | undefined;
  /**
   * Tells the screens a session's metrics changed; `settled` when nothing else is queued,
   * running or waiting to be stored (a backlog has just been worked through).
   */
  onStored?: (sessionId: string, settled: boolean) => void;
}

export function debounceMs(seconds: number | undefined): number {
  return (seconds || 10) * 1000;
}

const failed = (sessionId: string, error: unknown) => console.error(`Failed to process session ${sessionId}:`, errorMessage(error));

export class CoreMetricsPipeline {
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly processing = new Set<string>();
  // A wait that ended while the session was still running: it runs once more afterwards.
  private readonly again = new Set<string>();
  private readonly waiting: string[] = [];
  // Rows read with the pending list: those sessions need no read of their own.
  private readonly known = new Map<string, Row>();
  private readonly writer: MetricsWriter;
  private running = 0;
  private stopped = false;

  constructor(private readonly options: PipelineOptions) {
    this.writer = new MetricsWriter(options.backend);
  }

  /** A "session-updated" event: (re)starts the session's quiet timer. */
  sessionUpdated(sessionId: string): void {
    if (this.stopped) return;
    const pending = this.timers.get(sessionId);
    if (pending !== undefined) clearTimeout(pending);
    const delay = debounceMs(this.options.debounceSeconds());
    this.timers.set(
      sessionId,
      setTimeout(() => {
        this.timers.delete(sessionId);
        this.due(sessionId);
      }, delay),
    );
  }

  /**
   * Queues the sessions still waiting for metrics: the watchers record sessions before any page
   * listens, and those would otherwise wait for their next change. They run through the same
   * bounded queue; one already waiting for its quiet time or running is left to that.
   */
  async queuePending(): Promise<void> {
    let rows: Record<string, unknown>[];
    try {
      rows = await this.options.backend.executeSql(PENDING_SESSIONS_SQL, []);
    } catch (error) {
      console.error('Failed to read the sessions waiting for metrics:', errorMessage(error));
      return;
    }
    for (const row of rows) {
      if (this.stopped) return;
      const sessionId = String(row.session_id);
      if (this.timers.has(sessionId) || this.processing.has(sessionId)) continue;
      this.known.set(sessionId, row);
      this.due(sessionId);
    }
  }

  stop(): void {
    this.stopped = true;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    this.waiting.length = 0;
    this.known.clear();
    this.again.clear();
  }

  private due(sessionId: string): void {
    if (this.processing.has(sessionId)) {
      this.again.add(sessionId);
      return;
    }
    this.processing.add(sessionId);
    this.waiting.push(sessionId);
    this.next();
  }

  private next(): void {
    while (!this.stopped && this.running < PIPELINE_CONCURRENCY && this.waiting.length > 0) {
      const sessionId = this.waiting.shift()!;
      this.running += 1;
      void this.run(sessionId).finally(() => {
        this.running -= 1;
        this.processing.delete(sessionId);
        if (this.again.delete(sessionId)) this.due(sessionId);
        this.next();
      });
    }
  }

  private async run(sessionId: string): Promise<void> {
    const { backend } = this.options;
    try {
      const known = this.known.get(sessionId);
      this.known.delete(sessionId);
      const row = known ?? (await backend.executeSql(SESSION_SQL, [sessionId]))[0];
      if (!row) {
        console.warn(`Session ${sessionId} not found in database`);
        return;
      }
      const args = { provider: String(row.provider), filePath: String(row.file_path), sessionId };
      const results = await sessionMetrics(backend, row, {
        request: backend.sessionContentRequest?.(args) ?? null,
        read: () => backend.getSessionContent(args),
      });
      // Its turn ends here: the write waits for others to fill a batch, and the next session
      // need not wait with it.
      void this.writer.write(sessionId, args.provider, results).then(
        () => this.options.onStored?.(sessionId, this.running === 0 && this.waiting.length === 0 && this.writer.queuedCount === 0),
        (error: unknown) => failed(sessionId, error),
      );
    } catch (error) {
      failed(sessionId, error);
    }
  }
}
