// The road of one Gemini CLI session: a message appended to a session log under
// ~/.gemini/tmp/<slug>/chats/ becomes a canonical file, a session row with the working folder's
// branch and commit, "session-updated" in the page and a "🆕" line in the provider log.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { appendFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage } from './support.mjs';

const DB = 'sqlite:tessaroke.db';
const WAIT_MS = 20_000;
// Known by its header's id; the file keeps the name Gemini CLI gives it.
const FILE_NAME = 'session-2026-06-01T08-00-3f2a9c1b';
const SESSION_ID = '3f2a9c1b-7d4e-4c1a-9b2f-0e6d5a4c3b21';

describe('Gemini CLI session road', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;
  let head;
  let chats;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));

    workdir = path.join(app.home, 'work', 'demo');
    await mkdir(workdir, { recursive: true });
    const git = (...args) =>
      execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], {
        cwd: workdir,
        env: { ...process.env, HOME: app.home, GIT_CONFIG_NOSYSTEM: '1' },
      })
        .toString()
        .trim();
    git('init', '-q', '-b', 'main');
    await writeFile(path.join(workdir, 'README.md'), '# demo\n');
    git('add', 'README.md');
    git('commit', '-q', '-m', 'first');
    head = git('rev-parse', 'HEAD');

    // A slug folder as Gemini CLI makes it: the path it stands for is in ".project_root".
    const project = path.join(app.home, '.gemini', 'tmp', 'demo');
    chats = path.join(project, 'chats');
    await mkdir(chats, { recursive: true });
    await writeFile(path.join(project, '.project_root'), workdir);
    await mkdir(path.join(app.home, '.tessaroke', 'providers'), { recursive: true, mode: 0o700 });
    const config = {
      enabled: true,
      homeDirectory: '~/.gemini',
      projectSelection: 'SELECTED',
      selectedProjects: ['demo'],
      lastScanned: null,
      syncMode: 'Nothing',
    };
    await writeFile(path.join(app.home, '.tessaroke', 'providers', 'gemini-code.json'), JSON.stringify(config, null, 2), {
      mode: 0o600,
    });
  });

  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);

  it('lists the project by its folder and names it from its recorded root', async () => {
    const listed = await call('scan_projects_command', { providerId: 'gemini-code', directory: '~/.gemini' });
    assert.equal(listed.status, 200);
    assert.deepEqual(
      listed.body.map((p) => [p.name, p.path]),
      [['demo', 'demo']],
    );
  });

  it('starts the watcher on request and reports it running', async () => {
    assert.deepEqual(await call('start_gemini_watcher', { projects: ['demo'] }), { status: 200, body: null });
    assert.deepEqual(await call('get_gemini_watcher_status'), {
      status: 200,
      body: { is_running: true, pending_uploads: 0, processing_uploads: 0, failed_uploads: 0 },
    });
  });

  it('an appended message arrives as "session-updated" and as a row in agent_sessions', async () => {
    await page.evaluate(
      async ({ token, sessionId, waitMs }) => {
        const source = new EventSource(`/events?token=${encodeURIComponent(token)}`);
        await new Promise((resolve, reject) => {
          source.onopen = resolve;
          source.onerror = () => reject(new Error('event stream did not open'));
          setTimeout(() => reject(new Error('event stream did not open in time')), waitMs);
        });
        window.geminiRoadEvent = new Promise((resolve, reject) => {
          source.addEventListener('session-updated', (e) => {
            if (JSON.parse(e.data) === sessionId) resolve(JSON.parse(e.data));
          });
          setTimeout(() => reject(new Error('no session-updated event for the session')), waitMs);
        });
        const response = await fetch('/ipc/plugin%3Aevent%7Clisten', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': token },
          body: JSON.stringify({ event: 'session-updated', target: { kind: 'Any' }, handler: 1 }),
        });
        if (response.status !== 200) throw new Error(`listen answered ${response.status}`);
      },
      { token: app.token, sessionId: SESSION_ID, waitMs: WAIT_MS },
    );

    const header = {
      sessionId: SESSION_ID,
      projectHash: createHash('sha256').update(workdir).digest('hex'),
      startTime: '2026-06-01T08:00:00.000Z',
      lastUpdated: '2026-06-01T08:00:00.000Z',
      kind: 'main',
    };
    const message = {
      id: 'u1',
      timestamp: '2026-06-01T08:00:05.000Z',
      type: 'user',
      content: [{ text: 'list src' }],
    };
    await appendFile(path.join(chats, `${FILE_NAME}.jsonl`), `${JSON.stringify(header)}\n${JSON.stringify(message)}\n`);

    assert.equal(await page.evaluate(() => window.geminiRoadEvent), SESSION_ID);

    const canonical = path.join(app.home, '.tessaroke', 'sessions', 'gemini-code', 'demo', `${SESSION_ID}.jsonl`);
    assert.ok(existsSync(canonical), 'the canonical file is in the cache');
    assert.equal(JSON.parse(readFileSync(canonical, 'utf8')).message.content, 'list src');

    assert.deepEqual(await call('plugin:sql|load', { db: DB }), { status: 200, body: DB });
    const select = () =>
      call('plugin:sql|select', {
        db: DB,
        query:
          'SELECT provider, session_id, file_path, cwd, git_branch, latest_commit_hash, processing_status FROM agent_sessions WHERE session_id = $1',
        values: [SESSION_ID],
      });
    let rows = await select();
    for (let attempt = 0; attempt < 100 && rows.status === 200 && rows.body.length === 0; attempt++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      rows = await select();
    }
    assert.equal(rows.status, 200);
    assert.deepEqual(rows.body, [
      {
        provider: 'gemini-code',
        session_id: SESSION_ID,
        file_path: canonical,
        cwd: workdir,
        git_branch: 'main',
        latest_commit_hash: head,
        processing_status: 'pending',
      },
    ]);

    const log = readFileSync(path.join(app.home, '.tessaroke', 'logs', 'gemini-code.log'), 'utf8');
    assert.ok(log.includes(`🆕 New Gemini session detected: ${SESSION_ID}`), log);
  });

  it('stops on request', async () => {
    assert.deepEqual(await call('stop_gemini_watcher'), { status: 200, body: null });
    assert.equal((await call('get_gemini_watcher_status')).body.is_running, false);
  });
});
