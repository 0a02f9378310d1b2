// Stores the metrics of many sessions a batch at a time: a backlog of thousands would otherwise
// cost two writes (two commits) per session.
import { errorMessage, type MetricResult } from '../metrics/base';
import { randomUuid, type AnalyticsBackend } from './backend';
import { insertMetricsSql, markMetricsCompletedSql, metricsRow } from './metrics-row';

/** Rows per statement: 63 parameters each, far below the database's limit on parameters. */
export const BATCH_ROWS = 50;
/** How long the first row of a batch waits for others before the batch is written. */
export const BATCH_WAIT_MS = 250;

interface Queued {
  sessionId: string;
  provider: string;
  results: MetricResult[];
  resolve: () => void;
  reject: (error: Error) => void;
}

export class MetricsWriter {
  private queued: Queued[] = [];
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly backend: AnalyticsBackend,
    private readonly rows = BATCH_ROWS,
    private readonly waitMs = BATCH_WAIT_MS,
  ) {}

  /** How many rows wait for their batch to be written. */
  get queuedCount(): number {
    return this.queued.length;
  }

  /** Resolves once the session's row is stored and its metrics marked done. */
  write(sessionId: string, provider: string, results: MetricResult[]): Promise<void> {
    return new Promise((resolve, reject) => {
      this.queued.push({ sessionId, provider, results, resolve, reject });
      if (this.queued.length >= this.rows) void this.flush();
      else this.timer ??= setTimeout(() => void this.flush(), this.waitMs);
    });
  }

  /** Writes what is queued now. */
  async flush(): Promise<void> {
    clearTimeout(this.timer);
    this.timer = undefined;
    const batch = this.queued.splice(0);
    if (batch.length === 0) return;
    try {
      await this.store(batch);
      for (const entry of batch) entry.resolve();
    } catch (error) {
      if (batch.length === 1) return batch[0]!.reject(new Error(errorMessage(error)));
      // One row the database refuses must not lose the others: each is written alone.
      for (const entry of batch)
        await this.store([entry]).then(entry.resolve, (failure: unknown) => entry.reject(new Error(errorMessage(failure))));
    }
  }

  private store(batch: Queued[]): Promise<void> {
    return storeMetricsRows(this.backend, batch);
  }
}

/** Stores one metrics row per entry and marks the sessions' metrics done, in two statements. */
export async function storeMetricsRows(
  backend: AnalyticsBackend,
  entries: readonly { sessionId: string; provider: string; results: MetricResult[] }[],
  now = Date.now(),
): Promise<void> {
  const params = entries.flatMap(({ sessionId, provider, results }) => metricsRow({ id: randomUuid(), sessionId, provider, now }, results));
  await backend.executeSql(insertMetricsSql(entries.length), params);
  await backend.executeSql(markMetricsCompletedSql(entries.length), [now, ...entries.map((entry) => entry.sessionId)]);
}
