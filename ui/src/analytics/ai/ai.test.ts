import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CanonicalParser } from '../parser/canonical-parser';
import { FakeBackend } from '../store/fake-backend';
import { jsonl, line, toolUse } from '../testing';
import { DUE_SESSIONS_SQL, MARK_AI_FAILED_SQL, STORE_AI_SQL, processSessionWithAi, runAiPass, taskContext, type AiSettings } from './analysis';
import { ClaudeClient, GeminiClient, MAX_ANSWER_BYTES, OpenAIClient, REQUEST_TIMEOUT_MS, parseJsonAnswer, type FetchLike } from './clients';
import { IntentExtractionTask, MAX_PROMPT_CHARS, QualityAssessmentTask, SessionPhaseAnalysisTask, fitSteps } from './tasks';

const KEY = 'sk-secret-key-123';
const OPTIONS = { model: 'm-1', maxTokens: 100, temperature: 1 };

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: Record<string, unknown> | undefined;
}

/** A fetch that records each request and answers with the next of `answers`. */
function fakeFetch(...answers: (Response | ((sent: Sent) => Response))[]) {
  const sent: Sent[] = [];
  const fetch: FetchLike = async (url, init) => {
    const request: Sent = {
      url,
      method: String(init.method),
      headers: init.headers as Record<string, string>,
      body: init.body ? JSON.parse(String(init.body)) : undefined,
    };
    sent.push(request);
    const answer = answers.shift() ?? new Response('{}');
    return typeof answer === 'function' ? answer(request) : answer;
  };
  return { fetch, sent };
}
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

describe('vendor requests', () => {
  it('Claude: messages request with its headers and the text blocks joined', async () => {
    const { fetch, sent } = fakeFetch(json({ content: [{ type: 'text', text: 'a' }, { type: 'tool_use' }, { type: 'text', text: 'b' }], usage: { input_tokens: 3, output_tokens: 4 } }));
    const answer = await new ClaudeClient({ apiKey: KEY, fetch }).prompt('hello', { ...OPTIONS, system: 'sys' });
    expect(answer).toEqual({ text: 'a\nb', usage: { inputTokens: 3, outputTokens: 4 } });
    expect(sent[0]).toMatchObject({
      url: 'https://api.anthropic.com/v1/messages',
      method: 'POST',
      headers: { 'x-api-key': KEY, 'anthropic-version': '2023-06-01', 'anthropic-dangerous-direct-browser-access': 'true', 'Content-Type': 'application/json' },
      body: { model: 'm-1', max_tokens: 100, temperature: 1, system: 'sys', messages: [{ role: 'user', content: 'hello' }] },
    });
  });

  it('Gemini: the key in a header, never in the URL', async () => {
    const { fetch, sent } = fakeFetch(json({ candidates: [{ content: { parts: [{ text: 'x' }, { text: 'y' }] } }], usageMetadata: { promptTokenCount: 1, candidatesTokenCount: 2 } }));
    const answer = await new GeminiClient({ apiKey: KEY, fetch }).prompt('hello', OPTIONS);
    expect(answer.text).toBe('x\ny');
    expect(sent[0]!.url).toBe('https://generativelanguage.googleapis.com/v1beta/models/m-1:generateContent');
    expect(sent[0]!.url).not.toContain(KEY);
    expect(sent[0]!.headers['x-goog-api-key']).toBe(KEY);
    expect(sent[0]!.body).toEqual({ contents: [{ role: 'user', parts: [{ text: 'hello' }] }], generationConfig: { temperature: 1, maxOutputTokens: 100 } });
  });

  it('Gemini lists every page of models', async () => {
    const { fetch, sent } = fakeFetch(json({ models: [{ name: 'models/a' }], nextPageToken: 'p2' }), json({ models: [{ name: 'models/b' }] }));
    const models = await new GeminiClient({ apiKey: KEY, fetch }).listModels();
    expect(models.map((m) => m.name)).toEqual(['models/a', 'models/b']);
    expect(sent.map((s) => s.url)).toEqual([
      'https://generativelanguage.googleapis.com/v1beta/models?pageSize=1000',
      'https://generativelanguage.googleapis.com/v1beta/models?pageSize=1000&pageToken=p2',
    ]);
  });

  it('Claude lists its models page by page, the key in a header', async () => {
    const { fetch, sent } = fakeFetch(json({ data: [{ id: 'a' }], has_more: true, last_id: 'a' }), json({ data: [{ id: 'b' }], has_more: false }));
    const models = await new ClaudeClient({ apiKey: KEY, fetch }).listModels();
    expect(models.map((m) => m.id)).toEqual(['a', 'b']);
    expect(sent.map((s) => [s.method, s.url, s.headers['x-api-key']])).toEqual([
      ['GET', 'https://api.anthropic.com/v1/models?limit=1000', KEY],
      ['GET', 'https://api.anthropic.com/v1/models?limit=1000&after_id=a', KEY],
    ]);
  });

  it('OpenAI: max_completion_tokens and a system entry first', async () => {
    const { fetch, sent } = fakeFetch(json({ choices: [{ message: { content: 'ok' } }] }));
    await new OpenAIClient({ apiKey: KEY, fetch }).prompt('hello', { ...OPTIONS, system: 'sys' });
    expect(sent[0]).toMatchObject({ url: 'https://api.openai.com/v1/chat/completions', headers: { Authorization: `Bearer ${KEY}` } });
    expect(sent[0]!.body).toEqual({ model: 'm-1', temperature: 1, max_completion_tokens: 100, messages: [{ role: 'system', content: 'sys' }, { role: 'user', content: 'hello' }] });
  });

  it.each<[string, () => Promise<unknown>]>([
    ['Claude', () => new ClaudeClient({ apiKey: KEY, fetch: fakeFetch(json({ data: [] }, 500)).fetch }).listModels()],
    ['OpenAI', () => new OpenAIClient({ apiKey: KEY, fetch: fakeFetch(json({}, 401)).fetch }).listModels()],
  ])('%s model list failure names its status', async (_name, list) => expect(list()).rejects.toThrow(/^Failed to fetch models \((500|401)\)$/));

  it.each<[string, (fetch: FetchLike) => { prompt(t: string, o: typeof OPTIONS): Promise<unknown> }, Response, string]>([
    ['Claude', (fetch) => new ClaudeClient({ apiKey: KEY, fetch }), json({ error: { message: 'bad' } }, 400), 'Claude API error (400): {"error":{"message":"bad"}}'],
    ['Gemini detail', (fetch) => new GeminiClient({ apiKey: KEY, fetch }), json({ error: { status: 'PERMISSION_DENIED' } }, 403), 'Gemini API error (403): PERMISSION_DENIED'],
    ['OpenAI detail', (fetch) => new OpenAIClient({ apiKey: KEY, fetch }), json({ error: { message: 'Rate limit' } }, 429), 'OpenAI API error (429): Rate limit'],
    ['a long body is cut', (fetch) => new OpenAIClient({ apiKey: KEY, fetch }), new Response('x'.repeat(300), { status: 502 }), `OpenAI API error (502): ${'x'.repeat(200)}...`],
    ['the key is taken out', (fetch) => new OpenAIClient({ apiKey: KEY, fetch }), json({ error: { message: `Incorrect API key provided: ${KEY}` } }, 401), 'OpenAI API error (401): Incorrect API key provided: [key]'],
    [
      'a missing model names the setting',
      (fetch) => new GeminiClient({ apiKey: KEY, fetch }),
      json({ error: { message: 'models/m-1 is not found' } }, 404),
      'Gemini API error (404): models/m-1 is not found (model "m-1": choose another in the settings, aiModels.gemini)',
    ],
  ])('%s', async (_name, make, answer, message) => {
    await expect(make(fakeFetch(answer).fetch).prompt('p', OPTIONS)).rejects.toThrow(message);
  });

  it('gives up after 60 s and aborts the request', async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | undefined;
    const fetch: FetchLike = (_url, init) =>
      new Promise((_resolve, reject) => {
        signal = init.signal!;
        signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    const pending = new ClaudeClient({ apiKey: KEY, fetch }).prompt('p', OPTIONS);
    const failed = expect(pending).rejects.toThrow(`Request timeout after ${REQUEST_TIMEOUT_MS}ms`);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    await failed;
    expect(signal!.aborted).toBe(true);
  });

  it('refuses an answer larger than 1 MiB', async () => {
    const { fetch } = fakeFetch(new Response('x'.repeat(MAX_ANSWER_BYTES + 1)));
    await expect(new ClaudeClient({ apiKey: KEY, fetch }).prompt('p', OPTIONS)).rejects.toThrow('larger than');
  });
});

describe('JSON answers', () => {
  it.each([
    ['bare', '{"a":1}'],
    ['fenced as json', '```json\n{"a":1}\n```'],
    ['plainly fenced', '  ```\n{"a":1}\n```  '],
  ])('%s', (_name, text) => expect(parseJsonAnswer(text)).toEqual({ a: 1 }));

  it('a parse failure shows at most 200 characters of the answer', () => {
    const text = `nope ${'y'.repeat(400)}`;
    expect(() => parseJsonAnswer(text)).toThrow(/^Failed to parse JSON response: .*\nResponse: nope y{195}\.\.\.$/s);
  });
});

const parse = (lines: unknown[]) => new CanonicalParser().parseSession(jsonl(lines));
const session3 = parse([line('user', 'Add a retry to src/upload.ts', { at: 0 }), line('assistant', 'Done', { at: 60 }), line('assistant', [toolUse('t', 'Edit')], { at: 61 })]);

describe('answer checks', () => {
  const context = taskContext('s', session3);

  it.each<[string, () => unknown, unknown]>([
    ['intent: unknown task type becomes other', () => new IntentExtractionTask().processOutput({ primaryGoal: 'g', taskType: 'documentation' }), { primaryGoal: 'g', secondaryGoals: [], technologies: [], challenges: [], taskType: 'other' }],
    ['quality: missing lists are empty', () => new QualityAssessmentTask().processOutput({ score: 72.5 }), { score: 72.5, reasoning: '', strengths: [], improvements: [] }],
    [
      'phases: step count and totals filled in',
      () => new SessionPhaseAnalysisTask().processOutput({ phases: [{ phaseType: 'execution', startStep: 2, endStep: 3, summary: 's', durationMs: 5 }] }, context),
      { phases: [{ phaseType: 'execution', startStep: 2, endStep: 3, stepCount: 2, summary: 's', durationMs: 5, timestamp: undefined }], totalPhases: 1, totalSteps: 3, sessionDurationMs: 61_000, pattern: 'unknown' },
    ],
  ])('%s', (_name, run, expected) => expect(run()).toEqual(expected));

  it.each<[string, () => unknown, string]>([
    ['intent not an object', () => new IntentExtractionTask().processOutput([]), 'Intent extraction output must be an object'],
    ['intent without goal', () => new IntentExtractionTask().processOutput({ primaryGoal: '' }), 'Primary goal is required and must be a string'],
    ['score 150', () => new QualityAssessmentTask().processOutput({ score: 150 }), 'Quality score must be a number between 0 and 100'],
    ['phases missing', () => new SessionPhaseAnalysisTask().processOutput({}, context), 'Phase analysis output must contain a phases array'],
    ['phase backwards', () => new SessionPhaseAnalysisTask().processOutput({ phases: [{ phaseType: 'x', startStep: 3, endStep: 2, summary: '', durationMs: 0 }] }, context), 'Phase startStep must be <= endStep'],
  ])('%s', (_name, run, message) => expect(run).toThrow(message));
});

describe('prompts', () => {
  it('leave agent-written prompts and caveats out of the person\'s messages', () => {
    const session = parse([line('user', 'Real request'), line('user', 'Agent prompt', { isSidechain: true }), line('user', 'Caveat text', { isMeta: true })]);
    const input = new IntentExtractionTask().prepareInput(taskContext('s', session));
    expect(input.userMessages).toBe('[1] Real request');
  });

  it('stay within the bounds however long the session', () => {
    const long = 'z'.repeat(5000);
    const session = parse(Array.from({ length: 400 }, (_, i) => line(i % 2 ? 'assistant' : 'user', long, { at: i })));
    for (const task of [new IntentExtractionTask(), new SessionPhaseAnalysisTask()]) {
      const prompt = task.buildPrompt(taskContext('s', session));
      expect(prompt.length).toBeLessThanOrEqual(MAX_PROMPT_CHARS);
      expect(prompt).not.toContain('z'.repeat(1001));
    }
  });

  it('the phase transcript keeps the true step numbers when it is cut', () => {
    const steps = Array.from({ length: 10 }, (_, i) => `Step ${i + 1} ${'x'.repeat(20)}`);
    const text = fitSteps(steps, 200);
    expect(text).toMatch(/^Step 1 .*\[Steps \d+ to \d+ left out for length\].*Step 10 x+$/s);
  });

  it.each<[string, { name?: string; username?: string } | null, string]>([
    ['first name', { name: ' Ada Lovelace', username: 'ada' }, 'how well Ada set'],
    ['user name when there is no name', { username: 'ada' }, 'how well ada set'],
    ['nobody signed in', null, 'how well the user set'],
  ])('name the person by %s', (_name, user, text) => {
    expect(new QualityAssessmentTask().buildPrompt(taskContext('s', session3, user))).toContain(text);
  });
});

describe('processSessionWithAi', () => {
  const reply = (text: string) => json({ content: [{ type: 'text', text }] });
  const GOOD = [reply('A summary.'), reply('{"primaryGoal":"retry"}'), reply('{"score":72.6}'), reply('{"phases":[]}')];
  const settings = (fetch: FetchLike, over: Partial<AiSettings> = {}): AiSettings => ({ keys: { claude: KEY }, models: {}, fetch, ...over });

  it('stores the four answers, the score rounded in its column and exact in the metadata', async () => {
    const backend = new FakeBackend();
    const { fetch, sent } = fakeFetch(...GOOD);
    const results = await processSessionWithAi(backend, settings(fetch), 's', session3);
    expect(sent).toHaveLength(4);
    expect(results!.qualityScore).toBe(72.6);
    const [statement] = backend.statements;
    expect(statement!.sql).toBe(STORE_AI_SQL);
    const [summary, score, metadata, phases, , id] = statement!.params;
    expect([summary, score, id]).toEqual(['A summary.', 73, 's']);
    expect(JSON.parse(String(metadata))['quality-assessment'].score).toBe(72.6);
    expect(JSON.parse(String(phases))).toMatchObject({ phases: [], totalSteps: 3 });
  });

  it.each<[string, Partial<AiSettings>]>([
    ['no key at all', { keys: {} }],
    ['the preferred vendor has no key', { preferredAiProvider: 'openai' }],
  ])('%s: nothing asked, nothing stored', async (_name, over) => {
    const backend = new FakeBackend();
    const { fetch, sent } = fakeFetch();
    expect(await processSessionWithAi(backend, settings(fetch, over), 's', session3)).toBeNull();
    expect(sent).toEqual([]);
    expect(backend.statements).toEqual([]);
  });

  it.each([401, 400, 500])('a %s answer ends the run before the next request', async (status) => {
    const backend = new FakeBackend();
    const { fetch, sent } = fakeFetch(json({ error: { message: 'no' } }, status), ...GOOD);
    await expect(processSessionWithAi(backend, settings(fetch), 's', session3)).rejects.toMatchObject({ status });
    expect(sent).toHaveLength(1);
    expect(backend.statements).toEqual([]);
  });

  it('an answer that fails its check costs only its task, whatever words it holds', async () => {
    const backend = new FakeBackend();
    const { fetch } = fakeFetch(reply('A summary.'), reply('invalid api key 401 unauthorized'), reply('{"score":150}'), reply('{"phases":[]}'));
    const results = await processSessionWithAi(backend, settings(fetch), 's', session3);
    expect(results).toMatchObject({ summary: 'A summary.', metadata: {} });
    expect(backend.statements[0]!.params.slice(0, 3)).toEqual(['A summary.', null, null]);
  });

  it.each<[string, boolean]>([
    ['permission denied', true],
    ['HTTP 403 from the store', true],
    ['database is locked', false],
    ['disk I/O error', false],
  ])('a store failure "%s" fails the call: %s', async (message, fails) => {
    const backend = new FakeBackend();
    backend.executeSql = async (sql) => {
      if (sql === STORE_AI_SQL) throw new Error(message);
      return [];
    };
    const { fetch } = fakeFetch(reply('A summary.'), reply('{"primaryGoal":"retry"}'), reply('{"score":72.6}'), reply('{"phases":[]}'));
    const call = processSessionWithAi(backend, settings(fetch), 's', session3);
    if (fails) await expect(call).rejects.toThrow(message);
    else expect(await call).toBeNull();
  });

  it('a two-message session gets no phase request', async () => {
    const { fetch, sent } = fakeFetch(...GOOD);
    await processSessionWithAi(new FakeBackend(), settings(fetch), 's', parse([line('user', 'a'), line('assistant', 'b')]));
    expect(sent).toHaveLength(3);
  });
});

describe('scheduler pass', () => {
  const NOW = Date.parse('2026-03-01T12:00:00.000Z');
  const content = jsonl([line('user', 'a'), line('assistant', 'b')]);

  const pass = async (analyse: () => Promise<unknown>, delayMinutes?: number) => {
    const backend = new FakeBackend();
    backend.sessions.set('s', { provider: 'claude-code', file_path: '/s', content });
    const original = backend.executeSql.bind(backend);
    backend.executeSql = async (sql, params) =>
      sql === DUE_SESSIONS_SQL ? [{ session_id: 's', provider: 'claude-code', file_path: '/s', session_end_time: 1 }] : original(sql, params);
    await runAiPass({ backend, delayMinutes, handling: new Set(), analyse, now: NOW });
    return backend;
  };

  it.each<[string, number | undefined, number]>([
    ['the default', undefined, 10],
    ['a zero setting', 0, 10],
    ['sixty minutes', 60, 60],
  ])('asks for sessions ended between the delay and an hour more, with %s', async (_name, minutes, effective) => {
    const backend = new FakeBackend();
    await runAiPass({ backend, delayMinutes: minutes, handling: new Set(), analyse: async () => null, now: NOW });
    expect(backend.statements[0]!.params).toEqual([NOW, effective * 60_000, NOW - effective * 60_000 - 3_600_000]);
  });

  it.each<[number, boolean]>([
    [401, true],
    [403, true],
    [400, false],
    [500, false],
  ])('a %s answer marks the session failed: %s', async (status, failed) => {
    const { fetch } = fakeFetch(json({ error: { message: 'x' } }, status));
    const backend = await pass((..._args: unknown[]) =>
      processSessionWithAi(new FakeBackend(), { keys: { claude: KEY }, models: {}, fetch }, 's', session3),
    );
    expect(backend.statements.some((s) => s.sql === MARK_AI_FAILED_SQL)).toBe(failed);
  });

  it('skips a session a running pass still handles', async () => {
    const backend = new FakeBackend();
    backend.executeSql = async () => [{ session_id: 's', provider: 'claude-code', file_path: '/s' }];
    const analyse = vi.fn(async () => null);
    await runAiPass({ backend, delayMinutes: 10, handling: new Set(['s']), analyse, now: NOW });
    expect(analyse).not.toHaveBeenCalled();
  });
});
