// Screens a user meets in a small and a large window, in a home with one Claude Code session
// that was resumed days later in a repository with an uncommitted change: the session row names
// both days, the viewer's tabs and the sidebar fit 800 px, a sync while signed out stays put and
// points to Settings, the working folder's diff opens its unchanged lines, and Settings says
// browser mode runs the page and keeps a check it was not asked for quiet.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, shortClaudeTranscript, writeProviderConfig } from './road.mjs';
import { openAppPage, shotBothThemes, skipTour } from './support.mjs';

const WAIT_MS = 20_000;
const SESSION = '5b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e';
const DAY_MS = 86_400_000;
const SIZES = [
  { width: 800, height: 600 },
  { width: 1440, height: 900 },
];
const OFFLINE = "could not reach the update endpoint: Couldn't resolve host name";

describe('screens in a small and a large window', { timeout: 300_000 }, () => {
  let app;
  let page;
  let close;
  let checks = 0;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS, {
      prepareHome: async (home) => {
        const { workdir } = await makeRepository(home, 'notes');
        const file = path.join(workdir, 'notes.txt');
        const lines = Array.from({ length: 40 }, (_, i) => `note ${i + 1}`);
        await writeFile(file, `${lines.join('\n')}\n`);
        // A context file gives the viewer its Context tab with a size badge.
        await writeFile(path.join(workdir, 'CLAUDE.md'), '# Notes\n\nKeep every note on its own line.\n');
        const git = (...args) =>
          execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], { cwd: workdir });
        git('add', 'notes.txt', 'CLAUDE.md');
        git('commit', '-q', '-m', 'notes');
        lines[19] = 'note 20, rewritten';
        await writeFile(file, `${lines.join('\n')}\n`);
        const folder = path.join(home, '.claude', 'projects', '-work-notes');
        await mkdir(folder, { recursive: true });
        await writeFile(
          path.join(folder, `${SESSION}.jsonl`),
          shortClaudeTranscript({
            sessionId: SESSION,
            cwd: workdir,
            start: Date.UTC(2026, 2, 10, 13),
            prompt: 'rewrite note 20',
            answer: 'Rewritten.',
            // Resumed and answered three days later.
            answerAfterMs: 3 * DAY_MS + 6_000,
            usage: { input_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 2 },
            requestId: 'req_1',
            messageId: 'msg_1',
          }),
        );
        await writeProviderConfig(home, 'claude-code', '~/.claude');
      },
    }));
    // The check at start cannot reach the update server.
    await page.route(
      (url) => decodeURIComponent(new URL(url).pathname) === '/ipc/plugin:updater|check',
      (route) => {
        checks += 1;
        return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(OFFLINE) });
      },
    );
    await skipTour(page);
    const scanned = await fetch(new URL('/ipc/scan_historical_sessions', app.origin), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': app.token },
      body: JSON.stringify({ providerId: 'claude-code' }),
    });
    assert.equal(scanned.status, 200, await scanned.text());
  });
  after(() => close?.());

  const goto = (address) => page.goto(new URL(address, app.origin).href);
  const card = () => page.locator(`article[data-session-id="${SESSION}"]`);

  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;

    it(`at ${at}: the resumed session's row names both days`, async () => {
      await page.setViewportSize(size);
      await goto('/sessions');
      await card().waitFor();
      await card().getByText(/^Mar 10, .+ → Mar 13, /).waitFor();
      await shotBothThemes(page, `screens-session-row-${at}`);
    });

    it(`at ${at}: a sync while signed out stays and points to Settings`, async () => {
      await card().getByRole('button', { name: 'Click to sync to server' }).click();
      const toast = page.getByRole('alert').filter({ hasText: 'Sign in to upload sessions' });
      await toast.waitFor();
      assert.equal(new URL(page.url()).pathname, '/sessions');
      assert.equal(await toast.getByRole('link', { name: 'Open Settings' }).getAttribute('href'), '/settings');
      await shotBothThemes(page, `screens-sync-signed-out-${at}`);
    });

    it(`at ${at}: the viewer's tabs are whole and the sidebar leaves the room`, async () => {
      await goto(`/sessions/${SESSION}`);
      const tabs = page.getByRole('tablist');
      await tabs.getByRole('tab', { name: 'Transcript' }).waitFor();
      const clipped = await tabs.evaluate((list) =>
        [...list.querySelectorAll('[role="tab"]')].filter((tab) => tab.scrollWidth > tab.clientWidth + 1).map((tab) => tab.getAttribute('aria-label')),
      );
      assert.deepEqual(clipped, []);
      const sidebar = await page.getByRole('navigation', { name: 'Main' }).evaluate((nav) => nav.getBoundingClientRect().width);
      assert.ok(size.width < 1024 ? sidebar <= 80 : sidebar >= 200, `sidebar ${sidebar} px wide at ${at}`);
      await shotBothThemes(page, `screens-viewer-${at}`);
    });

    it(`at ${at}: the working folder's diff opens its unchanged lines`, async () => {
      await goto('/projects');
      await page.getByRole('link', { name: /notes/ }).first().click();
      await page.getByRole('tab', { name: /Changes/ }).click();
      await page.getByText('notes.txt', { exact: true }).waitFor();
      await page.getByText('notes.txt', { exact: true }).click();
      await page.getByText('note 20, rewritten').first().waitFor();
      await page.getByRole('button', { name: 'Show 16 unchanged lines' }).click();
      await page.getByText('note 4', { exact: true }).first().waitFor();
      await shotBothThemes(page, `screens-diff-${at}`);
    });

    it(`at ${at}: Settings says browser mode runs the page; only an asked check speaks`, async () => {
      await goto('/settings');
      await page.getByText('Browser mode', { exact: true }).waitFor();
      assert.ok(checks > 0, 'the check at start ran');
      assert.equal(await page.getByText('Update Error').count(), 0);
      await page.getByRole('button', { name: 'Check for Updates' }).click();
      await page.getByText('Could not check for updates: no connection to the update server').waitFor();
      await page.getByText('Browser mode', { exact: true }).scrollIntoViewIfNeeded();
      await shotBothThemes(page, `screens-about-${at}`);
    });
  }
});
