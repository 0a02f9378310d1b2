// The families run in a module worker so a long session never holds up the page; where there
// is no Worker (tests, Node) or it cannot start, the same function runs in place.
import { errorMessage, type MetricResult } from '../metrics/base';
import { computeMetrics, type MetricsJob, type MetricsReply, type MetricsRequest } from './compute';

const inPlace = (job: MetricsJob) => new Promise<MetricResult[]>((resolve) => resolve(computeMetrics(job)));

interface Pending {
  job: MetricsJob;
  resolve: (results: MetricResult[]) => void;
  reject: (error: Error) => void;
}

// undefined: not started yet; null: no worker here, jobs run in place.
let worker: Worker | null | undefined;
const pending = new Map<number, Pending>();
let lastId = 0;

function settle({ resolve, reject }: Pending, results: Promise<MetricResult[]>): void {
  results.then(resolve, (error: unknown) => reject(error instanceof Error ? error : new Error(errorMessage(error))));
}

function started(): Worker | null {
  if (worker !== undefined) return worker;
  if (typeof Worker === 'undefined') return (worker = null);
  try {
    worker = new Worker(new URL('./metrics-worker.ts', import.meta.url), { type: 'module', name: 'metrics' });
  } catch (error) {
    console.warn('The metrics worker cannot start; metrics are computed on the page:', errorMessage(error));
    return (worker = null);
  }
  worker.addEventListener('message', (event: MessageEvent<MetricsReply>) => {
    const reply = event.data;
    const job = pending.get(reply.id);
    if (!job) return;
    pending.delete(reply.id);
    if (reply.ok) job.resolve(reply.results);
    else job.reject(new Error(reply.message));
  });
  // A worker that failed to load (or died) hands its jobs back: they run in place, and so do later ones.
  worker.addEventListener('error', (event) => {
    event.preventDefault();
    console.warn('The metrics worker failed; metrics are computed on the page:', event.message || 'worker error');
    worker?.terminate();
    worker = null;
    const jobs = [...pending.values()];
    pending.clear();
    for (const job of jobs) settle(job, inPlace(job.job));
  });
  return worker;
}

/** Runs the families on a session's text off the page's main thread where it can. */
export function runMetrics(job: MetricsJob): Promise<MetricResult[]> {
  const target = started();
  if (!target) return inPlace(job);
  return new Promise((resolve, reject) => {
    lastId += 1;
    pending.set(lastId, { job, resolve, reject });
    target.postMessage({ id: lastId, ...job } satisfies MetricsRequest);
  });
}
