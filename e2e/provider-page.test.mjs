// The provider page against browser mode, in a home with two Claude Code transcripts: switching
// the provider on starts its watcher, a rescan records both sessions with its progress shown,
// the provider log reads on the page, a missing folder locks rescan and clear, and "#sync-mode"
// draws the eye to the sync choices.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, shortClaudeTranscript } from './road.mjs';
import { ipc, openAppPage, settled, skipTour, until } from './support.mjs';

const WAIT_MS = 20_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const SESSIONS = ['3f6c1a8e-2b4d-4c7e-9a10-5d2e8f4b7c61', '8a2d4e6f-1c3b-4d5e-8f70-9b1a2c3d4e5f'];
const THEMES = ['tessaroke-light', 'tessaroke-dark'];

/** A short exchange as Claude Code writes it: a prompt, an assistant reply with usage. */
const transcript = (sessionId, cwd, minute) =>
  shortClaudeTranscript({
    sessionId,
    cwd,
    start: Date.parse(`2026-01-02T10:${String(minute).padStart(2, '0')}:00.020Z`),
    prompt: 'fix the test',
    answer: 'The test passes now.',
    answerAfterMs: 5_000,
    usage: { input_tokens: 9, cache_creation_input_tokens: 500, cache_read_input_tokens: 12000, output_tokens: 8 },
    requestId: 'req_1',
    messageId: `msg_${minute}`,
  });

async function shot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `provider-${name}.png`), fullPage: true });
}

/** The header's switch, so the page is not reloaded. */
async function useTheme(page, theme) {
  const dark = theme === 'tessaroke-dark';
  const button = page.getByRole('button', { name: dark ? 'Switch to dark mode' : 'Switch to light mode' });
  if (await button.count()) await button.click();
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  // The pointer leaves the switch, so its tooltip is not over the header in the shot.
  await page.mouse.move(0, 0);
  // Past the colours' and the tooltip's fades.
  await settled(page);
}

describe('the provider page', { timeout: 240_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS, {
      prepareHome: async (home) => {
        const { workdir } = await makeRepository(home, 'demo');
        const project = path.join(home, '.claude', 'projects', '-work-demo');
        await mkdir(project, { recursive: true });
        for (const [index, id] of SESSIONS.entries()) await writeFile(path.join(project, `${id}.jsonl`), transcript(id, workdir, index));
      },
    }));
    await page.setViewportSize({ width: 1280, height: 900 });
    await skipTour(page);
    await page.goto(new URL('/provider/claude-code', app.origin).href);
  });
  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);
  const button = (name) => page.getByRole('button', { name, exact: true });

  it('switching the provider on saves it and starts watching', async () => {
    await page.getByRole('heading', { name: 'Claude Code' }).waitFor();
    await page.getByText('Not watching').waitFor();
    await page.getByText('Enable the provider to start file watching').waitFor();
    await page.getByRole('checkbox', { name: 'Enabled' }).check();
    await page.getByText('Watching files').waitFor();
    await button('Pause Watching').waitFor();
    assert.equal((await call('get_claude_watcher_status')).body.is_running, true);
    const saved = (await call('load_provider_config_command', { providerId: 'claude-code' })).body;
    assert.deepEqual([saved.enabled, saved.homeDirectory], [true, '~/.claude']);
  });

  it('a rescan shows its progress up to "Scan Complete" and records both sessions', async () => {
    for (const theme of THEMES) {
      await useTheme(page, theme);
      await button('Rescan').click();
      await page.getByText('Scan Complete', { exact: true }).waitFor();
      await page.getByText('Scan complete! Found and inserted 2 sessions.').waitFor();
      await page.getByText('2 / 2 sessions').waitFor();
      await page.getByText('100%').waitFor();
      await shot(page, `rescan-${theme}`);
      // The panel goes away a moment after the end, and the buttons come back.
      await page.getByText('Scan Complete', { exact: true }).waitFor({ state: 'detached' });
      assert.equal(await button('Rescan').isEnabled(), true);
    }
    await useTheme(page, 'tessaroke-light');
    const rows = await call('execute_sql', {
      sql: 'SELECT session_id FROM agent_sessions WHERE provider = ? ORDER BY session_id',
      params: ['claude-code'],
    });
    assert.deepEqual(
      rows.body.map((row) => row.session_id),
      [...SESSIONS].sort(),
    );
  });

  it('reads the provider log on the page and goes back to the settings', async () => {
    await button('Logs').click();
    await page.getByText('Claude Code Logs').waitFor();
    await page.getByText('Starting historical session scan for claude-code', { exact: false }).first().waitFor();
    for (const theme of THEMES) {
      await useTheme(page, theme);
      await shot(page, `logs-${theme}`);
    }
    await useTheme(page, 'tessaroke-light');
    await button('Back').click();
    await page.getByRole('checkbox', { name: 'Enabled' }).waitFor();
  });

  it('"#sync-mode" highlights the sync choices of a signed-in user, then drops the hash', async () => {
    const account = { apiKey: 'e2e-key', serverUrl: 'http://127.0.0.1:9', username: 'e2e-user' };
    assert.equal((await call('save_config_command', { config: account })).status, 200);
    await page.goto(new URL('/provider/claude-code#sync-mode', app.origin).href);
    const section = page.locator('#sync-mode');
    await page.waitForFunction(() => document.getElementById('sync-mode')?.className.includes('bg-warning'));
    await page.getByText('⚠ Sessions will only be stored locally').waitFor();
    await shot(page, 'sync-mode-highlight-tessaroke-light');
    await page.waitForURL((url) => url.hash === '' && url.pathname === '/provider/claude-code');
    assert.equal((await section.getAttribute('class')).includes('bg-warning'), false);

    // Leaving "Nothing" asks first; Cancel keeps it.
    for (const theme of THEMES) {
      await useTheme(page, theme);
      // A click, not a check: the choice waits for the answer.
      await page.getByRole('radio', { name: 'Metrics Only' }).click();
      const ask = page.getByRole('dialog', { name: 'Enable Privacy-Aware Sync?' });
      await ask.waitFor();
      await shot(page, `sync-confirm-${theme}`);
      await ask.getByRole('button', { name: 'Cancel' }).click();
      await ask.waitFor({ state: 'detached' });
    }
    await useTheme(page, 'tessaroke-light');
    assert.equal(await page.getByRole('radio', { name: 'Nothing' }).isChecked(), true);
    assert.equal((await call('load_provider_config_command', { providerId: 'claude-code' })).body.syncMode, 'Nothing');
  });

  it('"Selected only" lists the projects found, and a checked one is saved by name', async () => {
    await page.getByRole('radio', { name: 'Selected only' }).check();
    await page.getByText('Available Projects').waitFor();
    const project = page.getByRole('checkbox', { name: /ago$/ }).first();
    await project.waitFor();
    await project.check();
    const stored = async () => (await call('load_provider_config_command', { providerId: 'claude-code' })).body;
    const saved = await until('the checked project saved', async () => {
      const config = await stored();
      return config.selectedProjects.length > 0 && config;
    });
    assert.equal(saved.projectSelection, 'SELECTED');
    assert.equal(saved.selectedProjects.length, 1);
    assert.match(await project.locator('xpath=..').innerText(), new RegExp(saved.selectedProjects[0]));
    for (const theme of THEMES) {
      await useTheme(page, theme);
      await shot(page, `projects-${theme}`);
    }
    await useTheme(page, 'tessaroke-light');
    await page.getByRole('radio', { name: 'All projects' }).check();
    await page.getByText('Available Projects').waitFor({ state: 'detached' });
  });

  it('a provider that is not installed opens its setup guide', async () => {
    await page.goto(new URL('/provider/codex', app.origin).href);
    await page.getByText('Provider Not Installed').waitFor();
    await page.getByRole('button', { name: 'OpenAI Codex Setup Instructions', expanded: true }).waitFor();
    for (const theme of THEMES) {
      await useTheme(page, theme);
      await shot(page, `not-installed-${theme}`);
    }
    await useTheme(page, 'tessaroke-light');
    await page.goto(new URL('/provider/claude-code', app.origin).href);
    await page.getByText('Watching files').waitFor();
  });

  it('a missing folder locks Rescan and Clear & Rescan, and a typed folder is saved once', async () => {
    const field = page.getByRole('textbox', { name: 'Home Directory' });
    await field.fill('~/no-such-claude');
    await page.getByText('Provider Not Installed').waitFor();
    await page.getByText('~/no-such-claude', { exact: true }).waitFor();
    assert.equal(await button('Rescan').isDisabled(), true);
    assert.equal(await button('Clear & Rescan').isDisabled(), true);
    for (const theme of THEMES) {
      await useTheme(page, theme);
      await shot(page, `missing-folder-${theme}`);
    }
    await useTheme(page, 'tessaroke-light');
    const stored = async () => (await call('load_provider_config_command', { providerId: 'claude-code' })).body.homeDirectory;
    await until('the folder saved', async () => (await stored()) === '~/no-such-claude');

    await field.fill('~/.claude');
    await page.getByText('Provider Not Installed').waitFor({ state: 'detached' });
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === 'Clear & Rescan')?.disabled);
    await shot(page, 'settings-tessaroke-light');
    await useTheme(page, 'tessaroke-dark');
    await shot(page, 'settings-tessaroke-dark');
  });
});
