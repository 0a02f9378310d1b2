// The road of one Codex session: lines appended to a rollout under
// ~/.codex/sessions/YYYY/MM/DD/ become a canonical file (its plan update a tool use the to-do
// tab reads), a session row with the working folder's branch and commit, and
// "session-updated" in the page.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { appendFile, mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { listenForSessionUpdated, makeRepository, sessionRow, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage } from './support.mjs';

const DB = 'sqlite:tessaroke.db';
const WAIT_MS = 20_000;
const SESSION_ID = '0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b';

describe('Codex session road', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;
  let head;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));

    // A working folder that is a repository with one commit on "main".
    ({ workdir, head } = await makeRepository(app.home, 'demo'));
    await mkdir(path.join(app.home, '.codex', 'sessions'), { recursive: true });
    await writeProviderConfig(app.home, 'codex', '~/.codex');
  });

  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);

  it('starts the watcher on request and reports it running', async () => {
    assert.deepEqual(await call('start_codex_watcher', { projects: [] }), { status: 200, body: null });
    assert.deepEqual(await call('get_codex_watcher_status'), {
      status: 200,
      body: { is_running: true, pending_uploads: 0, processing_uploads: 0, failed_uploads: 0 },
    });
  });

  it('an appended line arrives as "session-updated" and as a row in agent_sessions', async () => {
    // Listen first, so the event cannot pass before the page hears it.
    await listenForSessionUpdated(page, app.token, SESSION_ID, WAIT_MS, 'codexRoadEvent');

    // A day folder made after the watcher started, as Codex makes one each day.
    const day = path.join(app.home, '.codex', 'sessions', '2025', '10', '02');
    await mkdir(day, { recursive: true });
    const rollout = path.join(day, `rollout-2025-10-02T09-14-03-${SESSION_ID}.jsonl`);
    const lines = [
      {
        timestamp: '2025-10-02T09:14:03.512Z',
        type: 'session_meta',
        payload: {
          id: SESSION_ID,
          timestamp: '2025-10-02T09:14:03.488Z',
          cwd: workdir,
          originator: 'codex_cli_rs',
          cli_version: '0.44.0',
          git: { branch: 'main' },
        },
      },
      {
        timestamp: '2025-10-02T09:14:09.021Z',
        type: 'response_item',
        payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Add a test' }] },
      },
      {
        timestamp: '2025-10-02T09:14:15.500Z',
        type: 'response_item',
        payload: {
          type: 'function_call',
          name: 'update_plan',
          arguments: JSON.stringify({ plan: [{ step: 'Add a test', status: 'in_progress' }] }),
          call_id: 'call_plan',
        },
      },
    ];
    await appendFile(rollout, lines.map((line) => `${JSON.stringify(line)}\n`).join(''));
    assert.equal(await page.evaluate(() => window.codexRoadEvent), SESSION_ID);

    const canonical = path.join(app.home, '.tessaroke', 'sessions', 'codex', 'demo', `${SESSION_ID}.jsonl`);
    assert.ok(existsSync(canonical), 'the canonical file is in the cache');
    const canonicalLines = (await readFile(canonical, 'utf8')).split('\n').map((text) => JSON.parse(text));
    assert.equal(canonicalLines.length, 3);
    assert.ok(canonicalLines.every((line) => line.sessionId === SESSION_ID && line.provider === 'codex'));
    assert.deepEqual(canonicalLines[2].message.content, [
      {
        type: 'tool_use',
        id: 'call_plan',
        name: 'update_plan',
        input: { plan: [{ status: 'in_progress', step: 'Add a test' }] },
      },
    ]);

    const rows = await sessionRow(page, app.token, DB, SESSION_ID);
    assert.equal(rows.status, 200);
    assert.deepEqual(rows.body, [
      {
        provider: 'codex',
        session_id: SESSION_ID,
        file_path: canonical,
        cwd: workdir,
        git_branch: 'main',
        latest_commit_hash: head,
        processing_status: 'pending',
      },
    ]);
  });

  it('stops on request', async () => {
    assert.deepEqual(await call('stop_codex_watcher'), { status: 200, body: null });
    assert.equal((await call('get_codex_watcher_status')).body.is_running, false);
  });
});
