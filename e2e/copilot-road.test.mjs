// The road of one GitHub Copilot CLI session: events appended to
// ~/.copilot/session-state/<id>/events.jsonl become a canonical file, a session row and
// "session-updated" in the page.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { appendFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { listenForSessionUpdated, sessionRow } from './road.mjs';
import { ipc, openAppPage } from './support.mjs';

const DB = 'sqlite:tessaroke.db';
const WAIT_MS = 20_000;
const SESSION_ID = '3f2b9c1e-7d4a-4c1b-9e0f-2a6d8b5c4e11';

describe('GitHub Copilot CLI session road', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));
    workdir = path.join(app.home, 'src', 'app');
    await mkdir(workdir, { recursive: true });
    await mkdir(path.join(app.home, '.copilot', 'session-state'), { recursive: true });
    await mkdir(path.join(app.home, '.tessaroke', 'providers'), { recursive: true, mode: 0o700 });
    const config = {
      enabled: true,
      homeDirectory: '~/.copilot',
      projectSelection: 'ALL',
      selectedProjects: [],
      lastScanned: null,
      syncMode: 'Nothing',
    };
    await writeFile(path.join(app.home, '.tessaroke', 'providers', 'github-copilot.json'), JSON.stringify(config, null, 2), {
      mode: 0o600,
    });
  });

  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);

  it('starts the watcher on request and reports it running', async () => {
    assert.deepEqual(await call('start_copilot_watcher', { projects: [] }), { status: 200, body: null });
    assert.equal((await call('get_copilot_watcher_status')).body.is_running, true);
  });

  it('appended events arrive as "session-updated" and as a row', async () => {
    await listenForSessionUpdated(page, app.token, SESSION_ID, WAIT_MS, 'copilotRoadEvent');

    const events = [
      {
        type: 'session.start',
        id: 'e1',
        timestamp: '2026-06-30T10:00:00.000Z',
        parentId: null,
        data: {
          sessionId: SESSION_ID,
          version: 1,
          producer: 'copilot-agent',
          copilotVersion: '1.0.62',
          startTime: '2026-06-30T10:00:00.000Z',
          context: { cwd: workdir },
        },
      },
      { type: 'user.message', id: 'e2', timestamp: '2026-06-30T10:00:01.000Z', parentId: 'e1', data: { content: 'Run the tests' } },
    ];
    const log = path.join(app.home, '.copilot', 'session-state', SESSION_ID, 'events.jsonl');
    await mkdir(path.dirname(log), { recursive: true });
    await appendFile(log, events.map((e) => `${JSON.stringify(e)}\n`).join(''));

    assert.equal(await page.evaluate(() => window.copilotRoadEvent), SESSION_ID);
    const canonical = path.join(app.home, '.tessaroke', 'sessions', 'github-copilot', 'app', `${SESSION_ID}.jsonl`);
    assert.ok(existsSync(canonical), 'the canonical file is in the cache');

    const rows = await sessionRow(page, app.token, DB, SESSION_ID);
    assert.equal(rows.status, 200);
    assert.deepEqual(
      rows.body.map(({ provider, session_id, file_path, cwd }) => ({ provider, session_id, file_path, cwd })),
      [{ provider: 'github-copilot', session_id: SESSION_ID, file_path: canonical, cwd: workdir }],
    );
  });

  it('stops on request', async () => {
    assert.deepEqual(await call('stop_copilot_watcher'), { status: 200, body: null });
    assert.equal((await call('get_copilot_watcher_status')).body.is_running, false);
  });
});
