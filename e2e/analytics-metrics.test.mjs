// A quiet Claude Code session gets its metrics row and "completed" from the page's pipeline,
// computed in the page's metrics worker, and its Metrics tab shows them; in "Metrics Only" mode the upload queue then sends its metadata and its metrics to the
// remote service.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { appendFile, mkdir, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage, shotBothThemes, skipTour } from './support.mjs';

const WAIT_MS = 60_000;
const SESSION_ID = '7f3a9c1e-2b4d-4e6f-8a1b-3c5d7e9f0a2b';
const API_KEY = 'e2e-account-key';

/** A remote-service double that records every request and answers 200. */
async function startRemote() {
  const requests = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      requests.push({ path: request.url, authorization: request.headers.authorization, body: JSON.parse(body || 'null') });
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

// What the page wrote to its console, for the failure message.
const pageLines = [];

/** Polls `probe` until it gives a value, within the bound. */
async function eventually(probe, what, output = () => '') {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n--- page console ---\n${pageLines.slice(-30).join('\n')}\n--- app output ---\n${output()}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

describe('session metrics from the page', { timeout: 180_000 }, () => {
  let app;
  let page;
  let close;
  let remote;
  let project;

  before(async () => {
    remote = await startRemote();
    ({ app, page, close } = await openAppPage(WAIT_MS, {
      prepareHome: async (home) => {
        const data = path.join(home, '.tessaroke');
        await mkdir(path.join(data, 'providers'), { recursive: true, mode: 0o700 });
        await writeFile(path.join(data, 'config.json'), JSON.stringify({ apiKey: API_KEY, serverUrl: remote.url, tenantId: 'tenant-1' }), { mode: 0o600 });
        const provider = { enabled: true, homeDirectory: '~/.claude', projectSelection: 'ALL', selectedProjects: [], lastScanned: null, syncMode: 'Metrics Only' };
        await writeFile(path.join(data, 'providers', 'claude-code.json'), JSON.stringify(provider), { mode: 0o600 });
        project = path.join(home, '.claude', 'projects', '-work-demo');
        await mkdir(project, { recursive: true });
        // A session is cached only when its working folder exists.
        await mkdir(path.join(home, 'work', 'demo'), { recursive: true });
      },
    }));
    page.on('console', (message) => pageLines.push(`[${message.type()}] ${message.text()}`));
  });

  after(async () => {
    await close?.();
    await remote?.close();
  });

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);
  const sql = async (statement, params = []) => {
    const answer = await call('execute_sql', { sql: statement, params });
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    return answer.body;
  };

  it('computes and stores the metrics once the session is quiet', async () => {
    // The page has drawn its start screen, so its pipeline listens.
    await page.getByRole('heading').first().waitFor();
    assert.deepEqual(await call('start_claude_watcher', { projects: [] }), { status: 200, body: null });

    const envelope = { sessionId: SESSION_ID, cwd: path.join(app.home, 'work', 'demo'), version: '2.1.20', gitBranch: '', userType: 'external', isSidechain: false };
    const lines = [
      { ...envelope, type: 'user', uuid: 'a1', parentUuid: null, timestamp: '2026-03-01T10:00:00.000Z', message: { role: 'user', content: 'Add a `retry()` to src/upload.ts' } },
      { ...envelope, type: 'assistant', uuid: 'a2', parentUuid: 'a1', requestId: 'req_1', timestamp: '2026-03-01T10:00:04.000Z', message: { role: 'assistant', model: 'm', content: [{ type: 'text', text: 'I will add it.' }], usage: { input_tokens: 100, output_tokens: 20 } } },
      { ...envelope, type: 'assistant', uuid: 'a3', parentUuid: 'a2', requestId: 'req_1', timestamp: '2026-03-01T10:00:05.000Z', message: { role: 'assistant', model: 'm', content: [{ type: 'tool_use', id: 'toolu_1', name: 'TaskCreate', input: { subject: 'retry' } }], usage: { input_tokens: 100, output_tokens: 20 } } },
      { ...envelope, type: 'user', uuid: 'a4', parentUuid: 'a3', timestamp: '2026-03-01T10:00:06.000Z', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_1', content: 'Task #1 created' }] } },
    ];
    await appendFile(path.join(project, `${SESSION_ID}.jsonl`), lines.map((l) => `${JSON.stringify(l)}\n`).join(''));

    const [row] = await eventually(async () => {
      const rows = await sql("SELECT core_metrics_status FROM agent_sessions WHERE session_id = ? AND core_metrics_status = 'completed'", [SESSION_ID]);
      return rows.length > 0 ? rows : null;
    }, 'the session to be marked completed', app.output);
    assert.equal(row.core_metrics_status, 'completed');

    const metrics = await sql('SELECT provider, total_user_messages, todo_write_count, total_input_tokens, total_output_tokens, error_types FROM session_metrics WHERE session_id = ?', [SESSION_ID]);
    assert.deepEqual(metrics, [
      { provider: 'claude-code', total_user_messages: 1, todo_write_count: 1, total_input_tokens: 100, total_output_tokens: 20, error_types: '' },
    ]);
  });

  it('computes them in the metrics worker and shows them in the Metrics tab', async () => {
    assert.ok(page.workers().some((worker) => /metrics-worker/.test(worker.url())), 'the metrics worker runs');
    assert.deepEqual(pageLines.filter((l) => l.includes('metrics worker')), []);
    await skipTour(page);
    await page.goto(new URL(`/sessions/${SESSION_ID}`, app.origin).href);
    await page.getByRole('heading', { name: 'Session Detail' }).waitFor();
    await page.getByRole('tab', { name: 'Metrics', exact: true }).click();
    const tile = (label) => page.getByText(label, { exact: true }).locator('xpath=..');
    await tile('Total Input Tokens').getByText('100', { exact: true }).waitFor();
    await tile('Total Output Tokens').getByText('20', { exact: true }).waitFor();
    await shotBothThemes(page, 'analytics-metrics-tab');
  });

  it('"Metrics Only" sends the metadata and then the metrics', async () => {
    const metricsUpload = await eventually(() => remote.requests.find((r) => r.path === '/api/session-metrics/upload'), 'the metrics upload', app.output);
    const metadata = remote.requests.find((r) => r.path === '/api/agent-sessions/upload');
    assert.ok(metadata, 'the metadata went first');
    assert.equal(metadata.authorization, `Bearer ${API_KEY}`);
    assert.equal(metadata.body.sessionId, SESSION_ID);
    assert.equal(metadata.body.coreMetricsStatus, 'completed');
    assert.ok(remote.requests.indexOf(metadata) < remote.requests.indexOf(metricsUpload));
    const [sent] = metricsUpload.body.metrics;
    assert.equal(sent.sessionId, SESSION_ID);
    assert.equal(sent.totalUserMessages, 1);
    assert.equal(sent.todoWriteCount, 1);
    assert.deepEqual(sent.errorTypes, ['']);

    const artifacts = new URL('./artifacts/', import.meta.url).pathname;
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: `${artifacts}analytics-metrics.png` });
  });
});
