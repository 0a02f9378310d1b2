// The road of one Claude Code session: a line appended to a transcript under
// ~/.claude/projects/<project>/ becomes a canonical file, a session row with the working
// folder's branch and commit, and "session-updated" in the page.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { appendFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { listenForSessionUpdated, makeRepository, sessionRow, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage, until } from './support.mjs';

const DB = 'sqlite:tessaroke.db';
const WAIT_MS = 20_000;
const SESSION_ID = '0b7c4a52-5a43-4d8e-9a51-3c1f2f6d9e10';

describe('Claude Code session road', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;
  let head;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));

    // A working folder that is a repository with one commit on "main".
    ({ workdir, head } = await makeRepository(app.home, 'demo'));
    await mkdir(path.join(app.home, '.claude', 'projects', '-work-demo'), { recursive: true });
    await writeProviderConfig(app.home, 'claude-code', '~/.claude');
  });

  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);

  it('starts the watcher on request and reports it running', async () => {
    assert.deepEqual(await call('start_claude_watcher', { projects: [] }), { status: 200, body: null });
    assert.deepEqual(await call('get_claude_watcher_status'), {
      status: 200,
      body: { is_running: true, pending_uploads: 0, processing_uploads: 0, failed_uploads: 0 },
    });
  });

  it('an appended line arrives as "session-updated" and as a row in agent_sessions', async () => {
    // Listen first, so the event cannot pass before the page hears it.
    await listenForSessionUpdated(page, app.token, SESSION_ID, WAIT_MS, 'claudeRoadEvent');

    const transcript = path.join(app.home, '.claude', 'projects', '-work-demo', `${SESSION_ID}.jsonl`);
    const line = {
      parentUuid: null,
      isSidechain: false,
      userType: 'external',
      cwd: workdir,
      sessionId: SESSION_ID,
      version: '1.0.51',
      gitBranch: 'main',
      type: 'user',
      message: { role: 'user', content: 'Add a test' },
      uuid: '5d1f3c2a-1b0e-4e7d-8c6b-2a9f8e7d6c5b',
      timestamp: '2025-06-01T10:00:00.000Z',
    };
    await appendFile(transcript, `${JSON.stringify(line)}\n`);

    assert.equal(await page.evaluate(() => window.claudeRoadEvent), SESSION_ID);

    const canonical = path.join(app.home, '.tessaroke', 'sessions', 'claude-code', 'demo', `${SESSION_ID}.jsonl`);
    // The watcher places the file (an atomic rename) before it publishes the event; the file is
    // waited for, bounded, as every state in these tests is, rather than looked for once.
    await until('the canonical file in the cache', () => existsSync(canonical), WAIT_MS);

    const rows = await sessionRow(page, app.token, DB, SESSION_ID);
    assert.equal(rows.status, 200);
    assert.deepEqual(rows.body, [
      {
        provider: 'claude-code',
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
    assert.deepEqual(await call('stop_claude_watcher'), { status: 200, body: null });
    assert.equal((await call('get_claude_watcher_status')).body.is_running, false);
  });
});
