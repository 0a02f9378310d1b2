// Recomputes a session's metrics once it has been quiet for the debounce time after a change.
import { errorMessage } from '../metrics/base';
import type { AnalyticsBackend } from './backend';
import { processSession } from './process-session';

const SESSION_SQL = 'SELECT provider, file_path, session_id, core_metrics_status FROM agent_sessions WHERE session_id = ? LIMIT 1';

/** Sessions whose metrics were never computed for their latest change, newest first. */
export const PENDING_SESSIONS_SQL =
  "SELECT session_id FROM agent_sessions WHERE core_metrics_status IS NULL OR core_metrics_status = 'pending' ORDER BY session_end_time DESC NULLS LAST";

/** Runs at once at most; a historical scan's burst of changes never loads every transcript together. */
export const PIPELINE_CONCURRENCY = 3;

export interface PipelineOptions {
  backend: AnalyticsBackend;
  /** The debounce setting in seconds; missing or 0 counts as 10. */
  debounceSeconds: () => number | undefined;
  /** Tells the screens a session's metrics changed. */
  onStored?: (sessionId: string) => void;
}

export function debounceMs(seconds: number | undefined): number {
  return (seconds || 10) * 1000;
}

export class CoreMetricsPipeline {
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly processing = new Set<string>();
  // A wait that ended while the session was still running: it runs once more afterwards.
  private readonly again = new Set<string>();
  private readonly waiting: string[] = [];
  private running = 0;
  private stopped = false;

  constructor(private readonly options: PipelineOptions) {}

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
      if (!this.timers.has(sessionId) && !this.processing.has(sessionId)) this.due(sessionId);
    }
  }

  stop(): void {
    this.stopped = true;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    this.waiting.length = 0;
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
      const [row] = await backend.executeSql(SESSION_SQL, [sessionId]);
      if (!row) {
        console.warn(`Session ${sessionId} not found in database`);
        return;
      }
      const provider = String(row.provider);
      const content = await backend.getSessionContent({ provider, filePath: String(row.file_path), sessionId });
      await processSession(backend, sessionId, provider, content, 'local');
      this.options.onStored?.(sessionId);
    } catch (error) {
      console.error(`Failed to process session ${sessionId}:`, errorMessage(error));
    }
  }
}
