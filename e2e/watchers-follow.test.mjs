// A provider switched on for the first time watches at once, without a restart: Codex is turned
// on, its old rollout imported by "Rescan now", and a rollout written afterwards is recorded by
// the watcher. Gemini's page watches as the others do, and a Cursor rescan that fails ends its
// spinner and says why; Cursor counts as there once the chats folder the back end reads exists.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, sessionRow } from './road.mjs';
import { ipc, openAppPage, shotBothThemes } from './support.mjs';

const DB = 'sqlite:tessaroke.db';
const WAIT_MS = 20_000;
const OLD_SESSION = '0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a01';
const NEW_SESSION = '0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a02';

/** A Codex rollout of one prompt, in its day folder. */
async function writeRollout(home, workdir, sessionId, day) {
  const folder = path.join(home, '.codex', 'sessions', '2025', '10', day);
  await mkdir(folder, { recursive: true });
  const at = `2025-10-${day}T09:14:03.512Z`;
  const lines = [
    {
      timestamp: at,
      type: 'session_meta',
      payload: { id: sessionId, timestamp: at, cwd: workdir, originator: 'codex_cli_rs', cli_version: '0.44.0' },
    },
    {
      timestamp: at,
      type: 'response_item',
      payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Add a test' }] },
    },
  ];
  await writeFile(
    path.join(folder, `rollout-2025-10-${day}T09-14-03-${sessionId}.jsonl`),
    lines.map((line) => `${JSON.stringify(line)}\n`).join(''),
  );
}

describe('watching follows the Enabled switch', { timeout: 240_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS, {
      prepareHome: async (home) => {
        ({ workdir } = await makeRepository(home, 'demo'));
        await writeRollout(home, workdir, OLD_SESSION, '01');
        await mkdir(path.join(home, '.gemini', 'tmp'), { recursive: true });
        // Cursor is installed where the tool keeps its folder when $XDG_CONFIG_HOME is set (and
        // nothing is at ~/.cursor), but has no chats folder.
        await mkdir(path.join(home, '.config', 'cursor'), { recursive: true });
      },
    }));
    await page.setViewportSize({ width: 1280, height: 900 });
    // A first run opens on the tour; the user skips it.
    await page.getByRole('button', { name: 'Skip Tour' }).click();
  });
  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);
  const goto = (route) => page.goto(new URL(route, app.origin).href);

  it('Codex watches from the switch-on; a rescan imports the old rollout and a new one is recorded', async () => {
    await goto('/provider/codex');
    await page.getByText('Not watching').waitFor();
    await page.getByRole('checkbox', { name: 'Enabled' }).check();
    await page.getByText('Watching files').waitFor();
    assert.equal((await call('get_codex_watcher_status')).body.is_running, true);

    await page.getByRole('button', { name: 'Rescan now' }).click();
    await page.getByText('Scan complete! Found and inserted 1 sessions.').waitFor();
    assert.equal((await sessionRow(page, app.token, DB, OLD_SESSION)).body.length, 1);

    await writeRollout(app.home, workdir, NEW_SESSION, '02');
    const rows = await sessionRow(page, app.token, DB, NEW_SESSION);
    assert.equal(rows.status, 200);
    assert.deepEqual(
      rows.body.map((row) => [row.provider, row.cwd]),
      [['codex', workdir]],
    );
    await shotBothThemes(page, 'watchers-codex-on');
  });

  it('switching Codex off stops its watcher', async () => {
    await page.getByRole('checkbox', { name: 'Enabled' }).uncheck();
    await page.getByText('Enable the provider to start file watching').waitFor();
    assert.equal((await call('get_codex_watcher_status')).body.is_running, false);
  });

  it('Gemini has a File Watching section and watches from its switch-on', async () => {
    await goto('/provider/gemini-code');
    await page.getByRole('heading', { name: 'File Watching' }).waitFor();
    await page.getByRole('checkbox', { name: 'Enabled' }).check();
    await page.getByText('Watching files').waitFor();
    assert.equal((await call('get_gemini_watcher_status')).body.is_running, true);
    await shotBothThemes(page, 'watchers-gemini-on');
  });

  it('a Cursor rescan without its chats folder ends its spinner', async () => {
    await goto('/provider/cursor');
    await page.getByRole('checkbox', { name: 'Enabled' }).check();
    // Its watcher cannot start without the chats folder.
    await page.getByText('New sessions are not recorded until watching resumes').waitFor();
    // Nothing to import without the chats folder: no "Next step: Rescan".
    assert.equal(await page.getByText('Next step: Rescan').count(), 0);
    await page.getByRole('button', { name: 'Rescan', exact: true }).click();
    // A missing home folder is no sessions, not a failure: the scan ends at once either way.
    await page.getByText('Scan Complete').or(page.getByRole('alert').filter({ hasText: 'Scan Failed' })).first().waitFor();
    assert.equal(await page.getByText('Scanning Directory...').count(), 0);
    await page.getByRole('button', { name: 'Rescan', exact: true }).waitFor();
    await shotBothThemes(page, 'watchers-cursor-failed');
  });

  it('the dashboard lists only the providers that can be watched', async () => {
    await goto('/');
    const card = page.locator('[data-tour="providers-card"]');
    await card.getByText('Gemini Code').waitFor();
    // Cursor is on, but has no chats folder to read: once the folder checks have answered, it is
    // not listed.
    await card.getByText('Cursor').waitFor({ state: 'detached' });
    assert.equal(await card.getByText('Cursor').count(), 0);
    await shotBothThemes(page, 'watchers-dashboard');
  });

  it('once the chats folder the back end reads is there, Cursor is listed and its page offers the rescan', async () => {
    const folders = (await call('get_provider_folders', { providerId: 'cursor', homeDirectory: '~/.cursor' })).body;
    assert.equal(folders.sessions, path.join(app.home, '.config', 'cursor', 'chats'));
    await mkdir(folders.sessions, { recursive: true });
    await goto('/');
    const card = page.locator('[data-tour="providers-card"]');
    await card.getByText('Cursor').waitFor();

    await goto('/provider/cursor');
    await page.getByRole('checkbox', { name: 'Enabled' }).uncheck();
    await page.getByRole('checkbox', { name: 'Enabled' }).check();
    await page.getByText('Next step: Rescan').waitFor();
    assert.equal(await page.getByText('Provider Not Installed').count(), 0);
    await shotBothThemes(page, 'watchers-cursor-next-step');
  });
});
