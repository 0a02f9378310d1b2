// The road of one Cursor chat: a chat store under <Cursor's folder>/chats/<md5 of its folder>/<id>/
// becomes a canonical file, a session row and "session-updated" at start-up, and again when
// Cursor commits to it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { listenForSessionUpdated } from './road.mjs';
import { ipc, openAppPage } from './support.mjs';

const DB = 'sqlite:tessaroke.db';
const WAIT_MS = 20_000;
const SESSION_ID = '7c0e4a8e-2b1d-4f57-9a3e-0d6c2f1b9a44';

const hex = (text) => Buffer.from(text, 'utf8').toString('hex');
const sqlite = (file, sql) => execFileSync('sqlite3', [file, sql]);
// A JSON message stored as Cursor stores it: named by the SHA-256 of its bytes.
const blob = (file, json) => {
  const id = createHash('sha256').update(json).digest('hex');
  sqlite(file, `INSERT OR REPLACE INTO blobs (id, data) VALUES ('${id}', X'${hex(json)}')`);
};

describe('Cursor chat road', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;
  let store;

  before(async () => {
    const prepareHome = async (home) => {
      const workdir = path.join(home, 'work', 'demo-app');
      await mkdir(workdir, { recursive: true });
      // The home directory keeps its default text: the chats are where the tool keeps them, in the
      // configuration folder the environment names.
      const folder = path.join(home, '.config', 'cursor', 'chats', createHash('md5').update(workdir).digest('hex'), SESSION_ID);
      await mkdir(folder, { recursive: true });
      store = path.join(folder, 'store.db');
      sqlite(
        store,
        'PRAGMA journal_mode=WAL; CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB); CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);',
      );
      const meta = { agentId: SESSION_ID, latestRootBlobId: '', name: 'Fix build', mode: 'default', createdAt: 1781000000000 };
      sqlite(store, `INSERT INTO meta (key, value) VALUES ('0', '${hex(JSON.stringify(meta))}')`);
      blob(store, JSON.stringify({ role: 'user', content: `<user_info>\nWorkspace Path: ${workdir}\n</user_info>` }));
      blob(store, JSON.stringify({ role: 'user', content: [{ type: 'text', text: 'Why does make fail?' }] }));
      await mkdir(path.join(home, '.tessaroke', 'providers'), { recursive: true, mode: 0o700 });
      const config = { enabled: true, homeDirectory: '~/.cursor', projectSelection: 'ALL', selectedProjects: [], lastScanned: null, syncMode: 'Nothing' };
      await writeFile(path.join(home, '.tessaroke', 'providers', 'cursor.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
    };
    ({ app, page, close } = await openAppPage(WAIT_MS, { prepareHome }));
  });

  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);
  const canonical = () => path.join(app.home, '.tessaroke', 'sessions', 'cursor', 'demo-app', `${SESSION_ID}.jsonl`);
  const rows = () =>
    call('plugin:sql|select', {
      db: DB,
      query: 'SELECT provider, session_id, project_name, file_path FROM agent_sessions WHERE session_id = $1',
      values: [SESSION_ID],
    });

  it('converts and records the chat at start-up, with its watcher running', async () => {
    assert.deepEqual(await call('plugin:sql|load', { db: DB }), { status: 200, body: DB });
    let found = await rows();
    for (let attempt = 0; attempt < 100 && found.status === 200 && found.body.length === 0; attempt++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      found = await rows();
    }
    assert.deepEqual(found.body, [{ provider: 'cursor', session_id: SESSION_ID, project_name: 'demo-app', file_path: canonical() }]);
    assert.ok(existsSync(canonical()));
    const status = await call('get_cursor_watcher_status');
    assert.equal(status.status, 200);
    assert.equal(status.body.is_running, true);
    assert.equal(status.body.active_sessions, 1);
  });

  it('a commit to the chat arrives as "session-updated" with the new message in the cache', async () => {
    await listenForSessionUpdated(page, app.token, SESSION_ID, WAIT_MS, 'cursorRoadEvent');
    blob(store, JSON.stringify({ role: 'assistant', content: [{ type: 'text', text: 'The linker is missing.' }] }));
    assert.equal(await page.evaluate(() => window.cursorRoadEvent), SESSION_ID);
    assert.match(readFileSync(canonical(), 'utf8'), /The linker is missing\./);
  });

  it('stops on request', async () => {
    assert.deepEqual(await call('stop_cursor_watcher'), { status: 200, body: null });
    assert.deepEqual(await call('get_cursor_watcher_status'), { status: 200, body: { is_running: false, active_sessions: 0 } });
  });
});
