import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonl, line, toolResult, toolUse } from '../testing';
import { answer, computeMetrics, type MetricsJob, type MetricsRequest } from './compute';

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
  static started = 0;
  private readonly listeners = new Map<string, Listener[]>();
  constructor() {
    AnsweringWorker.started += 1;
  }
  addEventListener(type: string, listener: Listener) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  postMessage(request: MetricsRequest) {
    const copy = structuredClone(request);
    setTimeout(() => this.emit('message', { data: structuredClone(answer(copy)) }));
  }
  terminate() {}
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

describe('metrics off the main thread', () => {
  beforeEach(() => {
    vi.resetModules();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    AnsweringWorker.started = 0;
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    ['no Worker (runs in place)', undefined],
    ['a worker', AnsweringWorker],
    ['a worker that cannot load (falls back in place)', BrokenWorker],
  ])('gives the results and the errors of the direct call with %s', async (_name, worker) => {
    vi.stubGlobal('Worker', worker);
    const { runMetrics } = await import('./run-metrics');
    const direct = computeMetrics(job(session));
    expect(direct.length).toBeGreaterThan(0);
    // Two jobs at once, one failing: each gets its own answer.
    const [ok, failed, unknown] = await Promise.allSettled([runMetrics(job(session)), runMetrics(job('')), runMetrics(job(session, 'nope'))]);
    expect(ok.status === 'fulfilled' && values(ok.value)).toEqual(values(direct));
    expect(failed.status === 'rejected' && failed.reason).toEqual(new Error('Content is empty'));
    expect(unknown.status === 'rejected' && unknown.reason).toEqual(new Error('No processor found for provider: nope'));
    // One worker serves every job; after a failure to load none is started again.
    await runMetrics(job(session));
    expect(AnsweringWorker.started).toBe(worker ? 1 : 0);
  });
});
