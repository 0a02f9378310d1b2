import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonl, line, toolResult, toolUse } from '../testing';
import { answerRequest, computeMetrics, type MetricsJob, type MetricsRequest } from './compute';
import { poolSize, type MetricsTask } from './run-metrics';

const session = jsonl([
  line('user', 'Fix `retry()` in src/upload.ts'),
  line('assistant', [toolUse('r', 'Read')], { requestId: 'q', usage: { input_tokens: 10, output_tokens: 3 } }),
  line('user', [toolResult('r', 'one\ntwo')]),
  line('assistant', 'Done.', { requestId: 'q2', usage: { input_tokens: 12, output_tokens: 4 } }),
]);

const job = (content: string, provider = 'claude-code'): MetricsJob => ({
  provider,
  content,
  context: { sessionId: 's', tenantId: 'local', userId: 'local', provider },
});
const values = (results: { metricType: string; metrics: unknown }[]) => results.map(({ metricType, metrics }) => ({ metricType, metrics }));

type Listener = (event: { data?: unknown; message?: string; preventDefault(): void }) => void;

/** A worker that answers through the same function the real one runs, after a turn of the event loop. */
class AnsweringWorker {
  static started: AnsweringWorker[] = [];
  readonly requests: MetricsRequest[] = [];
  terminated = false;
  private readonly listeners = new Map<string, Listener[]>();
  constructor() {
    AnsweringWorker.started.push(this);
  }
  addEventListener(type: string, listener: Listener) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  postMessage(request: MetricsRequest) {
    const copy = structuredClone(request);
    this.requests.push(copy);
    setTimeout(() => void answerRequest(copy).then((reply) => this.emit('message', { data: structuredClone(reply) })));
  }
  terminate() {
    this.terminated = true;
  }
  emit(type: string, event: { data?: unknown; message?: string }) {
    for (const listener of this.listeners.get(type) ?? []) listener({ ...event, preventDefault: () => undefined });
  }
}

/** A worker whose script cannot load. */
class BrokenWorker extends AnsweringWorker {
  override postMessage() {
    setTimeout(() => this.emit('error', { message: 'failed to load' }));
  }
}

describe('metrics pool size', () => {
  it.each<[number, number]>([
    [0, 1],
    [1, 1],
    [2, 1],
    [3, 2],
    [5, 4],
    [16, 4],
  ])('%s cores: %s workers', (cores, size) => expect(poolSize(cores)).toBe(size));
});

describe('metrics off the main thread', () => {
  beforeEach(() => {
    vi.resetModules();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    AnsweringWorker.started = [];
    vi.stubGlobal('navigator', { hardwareConcurrency: 8 });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    ['no Worker (runs in place)', undefined, 0],
    ['workers', AnsweringWorker, 4],
    ['workers that cannot load (falls back in place)', BrokenWorker, 4],
  ])('gives the results and the errors of the direct call with %s', async (_name, worker, started) => {
    vi.stubGlobal('Worker', worker);
    const { runMetrics } = await import('./run-metrics');
    const direct = computeMetrics(job(session));
    expect(direct.length).toBeGreaterThan(0);
    // Several jobs at once, some failing: each gets its own answer.
    const answers = await Promise.allSettled([
      runMetrics(job(session)),
      runMetrics(job('')),
      runMetrics(job(session, 'nope')),
      runMetrics(job(session)),
      runMetrics(job(session)),
    ]);
    const [ok, failed, unknown, ...others] = answers;
    expect(ok.status === 'fulfilled' && values(ok.value)).toEqual(values(direct));
    expect(failed.status === 'rejected' && failed.reason).toEqual(new Error('Content is empty'));
    expect(unknown.status === 'rejected' && unknown.reason).toEqual(new Error('No processor found for provider: nope'));
    for (const other of others) expect(other.status === 'fulfilled' && values(other.value)).toEqual(values(direct));
    // The pool never grows past its size; after a failure to load none is started again.
    await runMetrics(job(session));
    expect(AnsweringWorker.started).toHaveLength(started);
  });

  it('spreads jobs over the workers, and each worker fetches its own text', async () => {
    vi.stubGlobal('Worker', AnsweringWorker);
    const bodies: string[] = [];
    vi.stubGlobal('fetch', async (_url: string, init: { body: string }) => {
      bodies.push(init.body);
      // The first ask has no good reply: the page reads that session itself and hands it over.
      return bodies.length === 1 ? new Response('busy', { status: 503 }) : new Response(JSON.stringify(session));
    });
    const { runMetrics } = await import('./run-metrics');
    const read = vi.fn(async () => session);
    const task = (id: number): MetricsTask => ({
      provider: 'claude-code',
      context: { sessionId: `s${id}`, tenantId: 'local', userId: 'local', provider: 'claude-code' },
      source: { request: { url: '/ipc/get_session_content', headers: {}, body: `{"sessionId":"s${id}"}` }, read },
    });
    const results = await Promise.all(Array.from({ length: 8 }, (_, i) => runMetrics(task(i))));
    expect(results.map(values)).toEqual(Array(8).fill(values(computeMetrics(job(session)))));
    expect(AnsweringWorker.started.map((w) => w.requests.filter((r) => 'request' in r).length)).toEqual([2, 2, 2, 2]);
    expect(bodies).toHaveLength(8);
    expect(read).toHaveBeenCalledTimes(1);
  });

  it('lets its workers go once it has had nothing to do for a while, and starts new ones for new work', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('Worker', AnsweringWorker);
    const { runMetrics, IDLE_RELEASE_MS } = await import('./run-metrics');
    const direct = values(computeMetrics(job(session)));
    const run = async (count: number) => {
      const answers = Promise.all(Array.from({ length: count }, () => runMetrics(job(session))));
      await vi.advanceTimersByTimeAsync(1);
      return (await answers).map(values);
    };
    expect(await run(3)).toEqual(Array(3).fill(direct));
    const first = [...AnsweringWorker.started];
    expect(first).toHaveLength(3);
    // Work that comes before the delay is out keeps the workers.
    await vi.advanceTimersByTimeAsync(IDLE_RELEASE_MS - 10);
    expect(await run(1)).toEqual([direct]);
    await vi.advanceTimersByTimeAsync(IDLE_RELEASE_MS - 10);
    expect(first.some((worker) => worker.terminated)).toBe(false);
    await vi.advanceTimersByTimeAsync(10);
    expect(first.every((worker) => worker.terminated)).toBe(true);
    expect(await run(2)).toEqual(Array(2).fill(direct));
    expect(AnsweringWorker.started).toHaveLength(5);
    expect(AnsweringWorker.started.slice(3).some((worker) => worker.terminated)).toBe(false);
  });
});
