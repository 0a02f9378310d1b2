// The road of one Claude Code session: a line appended to a transcript under
// ~/.claude/projects/<project>/ becomes a canonical file, a session row with the working
// folder's branch and commit, and "session-updated" in the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { appendFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, listenForSessionUpdated, openAppPage } from './support.mjs';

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

    await mkdir(path.join(app.home, '.claude', 'projects', '-work-demo'), { recursive: true });
    await mkdir(path.join(app.home, '.tessaroke', 'providers'), { recursive: true, mode: 0o700 });
    const config = {
      enabled: true,
      homeDirectory: '~/.claude',
      projectSelection: 'ALL',
      selectedProjects: [],
      lastScanned: null,
      syncMode: 'Nothing',
    };
    await writeFile(path.join(app.home, '.tessaroke', 'providers', 'claude-code.json'), JSON.stringify(config, null, 2), {
      mode: 0o600,
    });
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
    assert.ok(existsSync(canonical), 'the canonical file is in the cache');

    assert.deepEqual(await call('plugin:sql|load', { db: DB }), { status: 200, body: DB });
    // The page hears of the change and the row is recorded by two independent consumers, so
    // the row may land a moment after the event: wait for it, within a bound.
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
