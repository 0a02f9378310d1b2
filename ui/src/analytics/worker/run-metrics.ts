// The families run in a small pool of module workers, so a backlog of sessions runs at the
// engine's speed on several cores and a long session never holds up the page. Where there is
// no Worker (tests, Node) or none can start, the same function runs in place.
import type { CommandRequest } from '../../lib/reply-bytes';
import { errorMessage, type MetricResult } from '../metrics/base';
import { computeMetrics, type MetricsJob, type MetricsReply, type MetricsRequest } from './compute';

/** The page keeps one core; more than four workers gain little and cost memory per worker. */
export function poolSize(cores: number | undefined = globalThis.navigator?.hardwareConcurrency): number {
  return Math.max(1, Math.min(4, (cores || 2) - 1));
}

/**
 * Where a job's text comes from when it is not in hand: `request` for a worker to send itself
 * (null where commands are no requests), `read` for the page to fetch it when that cannot be.
 */
export interface ContentSource {
  request: CommandRequest | null;
  read: () => Promise<string>;
}

export type MetricsTask = MetricsJob | (Omit<MetricsJob, 'content'> & { source: ContentSource });

interface Pending {
  task: MetricsTask;
  slot: Slot;
  resolve: (results: MetricResult[]) => void;
  reject: (error: Error) => void;
}

interface Slot {
  worker: Worker;
  jobs: number;
}

const asError = (error: unknown) => (error instanceof Error ? error : new Error(errorMessage(error)));
const text = (task: MetricsTask) => ('content' in task ? Promise.resolve(task.content) : task.source.read());

async function inPlace(task: MetricsTask): Promise<MetricResult[]> {
  const content = await text(task);
  return computeMetrics({ provider: task.provider, context: task.context, content });
}

/**
 * How long the pool may sit without work before its workers are let go. A worker left with
 * the heap of a backlog costs seconds of the engine's memory-reducing collections once it goes
 * quiet; ending it frees that heap at once, and a new one starts in milliseconds.
 */
export const IDLE_RELEASE_MS = 2000;

const slots: Slot[] = [];
let idleTimer: ReturnType<typeof setTimeout> | undefined;
// False once a worker could not start or failed: none is started again, and once the running
// ones are gone every job runs in place.
let canStart = true;
const pending = new Map<number, Pending>();
let lastId = 0;

function settle({ resolve, reject }: Pending, results: Promise<MetricResult[]>): void {
  results.then(resolve, (error: unknown) => reject(asError(error)));
}

function startSlot(): Slot | null {
  if (typeof Worker === 'undefined') {
    canStart = false;
    return null;
  }
  let worker: Worker;
  try {
    worker = new Worker(new URL('./metrics-worker.ts', import.meta.url), { type: 'module', name: `metrics-${slots.length + 1}` });
  } catch (error) {
    console.warn('The metrics workers cannot start; metrics are computed on the page:', errorMessage(error));
    canStart = false;
    return null;
  }
  const slot: Slot = { worker, jobs: 0 };
  worker.addEventListener('message', (event: MessageEvent<MetricsReply>) => {
    const reply = event.data;
    const job = pending.get(reply.id);
    if (!job) return;
    // The worker could not fetch the text: the page reads it and hands it over.
    if (!reply.ok && 'unfetched' in reply) return sendText(reply.id, job);
    finish(reply.id, job, () => (reply.ok ? job.resolve(reply.results) : job.reject(new Error(reply.message))));
  });
  // A worker that failed to load (or died) hands its jobs back: they run in place; the others go on.
  worker.addEventListener('error', (event) => {
    event.preventDefault();
    console.warn('A metrics worker failed; its sessions are computed on the page:', event.message || 'worker error');
    worker.terminate();
    canStart = false;
    const at = slots.indexOf(slot);
    if (at >= 0) slots.splice(at, 1);
    for (const [id, job] of [...pending]) {
      if (job.slot !== slot) continue;
      pending.delete(id);
      settle(job, inPlace(job.task));
    }
  });
  slots.push(slot);
  return slot;
}

/** Reads the job's text in the page and sends it to the job's worker. */
function sendText(id: number, job: Pending): void {
  const { provider, context } = job.task;
  text(job.task).then(
    (content) => pending.has(id) && job.slot.worker.postMessage({ id, provider, context, content } satisfies MetricsRequest),
    (error: unknown) => pending.has(id) && finish(id, job, () => job.reject(asError(error))),
  );
}

function finish(id: number, job: Pending, done: () => void): void {
  pending.delete(id);
  job.slot.jobs -= 1;
  done();
  releaseWhenIdle();
}

function releaseWhenIdle(): void {
  clearTimeout(idleTimer);
  idleTimer = undefined;
  if (pending.size > 0 || slots.length === 0) return;
  idleTimer = setTimeout(() => {
    idleTimer = undefined;
    if (pending.size > 0) return;
    for (const slot of slots.splice(0)) slot.worker.terminate();
  }, IDLE_RELEASE_MS);
}

/** The least busy worker; another is started while every one has work and the pool has room. */
function pick(): Slot | null {
  let best: Slot | null = null;
  for (const slot of slots) if (!best || slot.jobs < best.jobs) best = slot;
  if ((!best || best.jobs > 0) && canStart && slots.length < poolSize()) return startSlot() ?? best;
  return best;
}

/** Runs the families on a session's text off the page's main thread where it can. */
export function runMetrics(task: MetricsTask): Promise<MetricResult[]> {
  clearTimeout(idleTimer);
  idleTimer = undefined;
  const slot = pick();
  if (!slot) return inPlace(task);
  return new Promise((resolve, reject) => {
    lastId += 1;
    const id = lastId;
    const job: Pending = { task, slot, resolve, reject };
    pending.set(id, job);
    slot.jobs += 1;
    const { provider, context } = task;
    if ('content' in task) slot.worker.postMessage({ id, provider, context, content: task.content } satisfies MetricsRequest);
    else if (task.source.request) slot.worker.postMessage({ id, provider, context, request: task.source.request } satisfies MetricsRequest);
    // No request a worker could send (the native window): the page fetches, the worker computes.
    else sendText(id, job);
  });
}
