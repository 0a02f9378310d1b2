// The road of one OpenCode session: a message and its part written to OpenCode's storage tree
// under ~/.local/share/opencode become, once the writes have been quiet, a canonical file, a
// session row with the working folder's branch and commit, and "session-updated" in the page.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { listenForSessionUpdated, makeRepository, sessionRow, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage } from './support.mjs';

const WAIT_MS = 20_000;
const SESSION_ID = 'ses_e2e0001';
const PROJECT_ID = '4b825dc6';

describe('OpenCode session road', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;
  let head;
  let storage;
  let writeRecord;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));

    // A working folder that is a repository with one commit on "main".
    ({ workdir, head } = await makeRepository(app.home, 'demo'));
    await writeProviderConfig(app.home, 'opencode', '~/.local/share/opencode');

    storage = path.join(app.home, '.local', 'share', 'opencode', 'storage');
    const record = async (relative, value) => {
      await mkdir(path.dirname(path.join(storage, relative)), { recursive: true });
      await writeFile(path.join(storage, relative), JSON.stringify(value, null, 2));
    };
    await record(`project/${PROJECT_ID}.json`, {
      id: PROJECT_ID,
      worktree: workdir,
      vcs: 'git',
      time: { created: 1767311000000, updated: 1767311000000 },
      sandboxes: [],
    });
    await record(`session/${PROJECT_ID}/${SESSION_ID}.json`, {
      id: SESSION_ID,
      slug: 'brave-otter',
      version: '1.1.60',
      projectID: PROJECT_ID,
      directory: workdir,
      title: 'Add a test',
      time: { created: 1767312000000, updated: 1767312000000 },
    });
    writeRecord = record;
  });

  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);

  it('starts the watcher on request and reports it running', async () => {
    assert.deepEqual(await call('start_opencode_watcher', { projects: [] }), { status: 200, body: null });
    assert.deepEqual(await call('get_opencode_watcher_status'), {
      status: 200,
      body: { is_running: true, pending_uploads: 0, processing_uploads: 0, failed_uploads: 0 },
    });
    // The session already in the store is recorded by the watcher's start-up pass; the page
    // hears of it then, before any message is written.
    const recorded = await sessionRow(page, app.token, 'sqlite:tessaroke.db', SESSION_ID);
    assert.equal(recorded.body?.length, 1, 'the start-up pass recorded the session');
  });

  it('a written message arrives as "session-updated" and as a row in agent_sessions', async () => {
    // Listen first, so the event cannot pass before the page hears it.
    await listenForSessionUpdated(page, app.token, SESSION_ID, WAIT_MS, 'opencodeRoadEvent');

    await writeRecord(`message/${SESSION_ID}/msg_60c4a1.json`, {
      id: 'msg_60c4a1',
      sessionID: SESSION_ID,
      role: 'user',
      time: { created: 1767312000500 },
      agent: 'build',
      model: { providerID: 'anthropic', modelID: 'claude-sonnet-4' },
    });
    await writeRecord('part/msg_60c4a1/prt_60c4a2.json', {
      id: 'prt_60c4a2',
      sessionID: SESSION_ID,
      messageID: 'msg_60c4a1',
      type: 'text',
      text: 'Add a test',
    });

    assert.equal(await page.evaluate(() => window.opencodeRoadEvent), SESSION_ID);

    const canonical = path.join(app.home, '.tessaroke', 'sessions', 'opencode', 'demo', `${SESSION_ID}.jsonl`);
    assert.ok(existsSync(canonical), 'the canonical file is in the cache');

    // The row the start-up pass wrote is there already: wait for the update to land in it.
    let rows = await sessionRow(page, app.token, 'sqlite:tessaroke.db', SESSION_ID);
    // The start-up pass may file the session in its folder already, from the session's record:
    // the update is there once the row also has the working folder its message named.
    for (let attempt = 0; attempt < 100 && (rows.body?.[0]?.file_path !== canonical || rows.body?.[0]?.cwd !== workdir); attempt++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      rows = await sessionRow(page, app.token, 'sqlite:tessaroke.db', SESSION_ID);
    }
    assert.equal(rows.status, 200);
    assert.deepEqual(rows.body, [
      {
        provider: 'opencode',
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
    assert.deepEqual(await call('stop_opencode_watcher'), { status: 200, body: null });
    assert.equal((await call('get_opencode_watcher_status')).body.is_running, false);
  });
});
