import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage, settled, until } from './support.mjs';

const WAIT_MS = 15_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;

async function shot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `frame-${name}.png`) });
}

const themeOf = (page) => page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('theme')]);

describe('the frame in a fresh home', { timeout: 180_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS, {
      // One provider folder exists, so its item can be available and the others are not.
      prepareHome: (home) => mkdir(path.join(home, '.codex'), { recursive: true }),
    }));
    await page.setViewportSize({ width: 1280, height: 800 });
    // When the loading screen starts to fade, counted from the start of the page.
    await page.addInitScript(() => {
      new MutationObserver((_changes, observer) => {
        if (document.getElementById('loading-screen')?.classList.contains('hidden')) {
          window.loadingHiddenAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
    });
  });
  after(() => close?.());

  it('shows the loading screen for 800 ms, then the dashboard under it', async () => {
    await page.reload();
    await page.locator('#loading-screen').waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    assert.ok((await page.evaluate(() => window.loadingHiddenAt)) >= 800);
  });

  it('the loading screen is drawn in the saved theme', async () => {
    // Without the script the loading screen stays, so it can be looked at.
    await page.route('**/assets/*.js', (route) => route.abort());
    for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
      await page.evaluate((t) => localStorage.setItem('theme', t), theme);
      await page.reload();
      await page.getByAltText('Tessaroke Logo').waitFor();
      const text = await page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--loading-text').trim());
      assert.equal(text, theme === 'tessaroke-dark' ? '#e2e8f0' : '#0f172a');
      await shot(page, `loading-${theme}`);
    }
    await page.unroute('**/assets/*.js');
    await page.evaluate(() => localStorage.setItem('theme', 'tessaroke-light'));
    await page.reload();
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
  });

  it('starts the tour, opens the provider page from its Claude Code step and comes back after Escape', async () => {
    await page.getByText('Welcome to Tessaroke!').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Back' }).count(), 0);
    await shot(page, 'tour-welcome-light');
    await page.getByRole('button', { name: 'Next (Step 1 of 15)' }).click();
    // Step 2 is the dashboard's providers card; step 3 its Claude Code entry, there in a fresh
    // home too, from which the tour opens Claude Code's page.
    await page.getByText("Let's configure Claude Code as an example.").waitFor();
    await page.getByRole('button', { name: 'Next (Step 2 of 15)' }).click();
    await page.getByText("Click Next to view Claude Code's configuration page.").waitFor();
    await page.keyboard.press('Escape');
    await page.getByText("Click Next to view Claude Code's configuration page.").waitFor({ state: 'hidden' });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tessaroke-onboarding-storage')));
    assert.deepEqual(stored, { state: { hasCompletedTour: false, isTourRunning: false, currentStepIndex: 2 }, version: 0 });
    await page.getByText("Click Next to view Claude Code's configuration page.").waitFor();
    // The step fades back in.
    await settled(page);
    await shot(page, 'tour-provider-light');
    await page.getByRole('button', { name: 'Next (Step 3 of 15)' }).click();
    await page.waitForURL((url) => url.pathname === '/provider/claude-code');
    await page.getByText('Set the directory where Claude Code stores your session data.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Skip Tour' }).click();
    await page.getByText('Set the directory where Claude Code stores your session data.', { exact: false }).waitFor({ state: 'hidden' });
  });

  it('the sidebar marks what is open', async () => {
    const codex = { enabled: true, homeDirectory: '~/.codex', projectSelection: 'ALL', selectedProjects: [], lastScanned: null, syncMode: 'Nothing' };
    assert.equal((await ipc(page, 'save_provider_config_command', { providerId: 'codex', config: codex }, app.token)).status, 200);
    await page.reload();
    const nav = page.getByRole('navigation', { name: 'Main' });
    // The mark follows the route a render later than the click: wait for it, do not sample it.
    const active = async (expected) => {
      const marked = () => nav.locator('.nav-item-active').allTextContents();
      await until(`${expected.join(', ')} marked`, async () => JSON.stringify(await marked()) === JSON.stringify(expected)).catch(() => {});
      assert.deepEqual(await marked(), expected);
    };
    await nav.getByRole('button', { name: 'OpenAI Codex' }).click();
    await page.waitForURL((url) => url.search === '?provider=codex');
    await active(['OpenAI Codex']);
    await nav.getByRole('button', { name: 'All Sessions' }).click();
    await active(['All Sessions']);
    // Cursor's folder is missing: its item opens the provider page, which keeps the gear shown.
    await nav.getByRole('button', { name: 'Cursor' }).click();
    await page.waitForURL((url) => url.pathname === '/provider/cursor');
    await active(['Cursor']);
    await nav.getByRole('button', { name: 'Agent Settings' }).first().waitFor();
    assert.equal(await nav.getByRole('button', { name: 'Agent Settings' }).filter({ visible: true }).count(), 1);
    await nav.getByRole('button', { name: 'Dashboard' }).click();
    await active(['Dashboard']);
  });

  it('the theme switch changes the page, the stored key and the window', async () => {
    assert.deepEqual(await themeOf(page), ['tessaroke-light', 'tessaroke-light']);
    await page.locator('[aria-label="Loading sessions"]').waitFor({ state: 'detached' });
    await shot(page, 'dashboard-light');
    await page.getByRole('button', { name: 'Switch to dark mode' }).click();
    assert.deepEqual(await themeOf(page), ['tessaroke-dark', 'tessaroke-dark']);
    const windowTheme = async () => (await ipc(page, 'plugin:window|theme', { label: 'main' }, app.token)).body;
    await until('the dark window', async () => (await windowTheme()) === 'dark');
    // The buttons' colours fade to the new theme; the screen is the one they end on, with the
    // pointer off the switch and its tooltip.
    await page.mouse.move(0, 0);
    await settled(page);
    await shot(page, 'dashboard-dark');
    await page.getByRole('button', { name: 'Switch to light mode' }).click();
    assert.deepEqual(await themeOf(page), ['tessaroke-light', 'tessaroke-light']);
  });

  it('a "navigate" event opens its path', async () => {
    const sent = await ipc(page, 'plugin:event|emit', { event: 'navigate', payload: '/upload-queue' }, app.token);
    assert.equal(sent.status, 200);
    await page.waitForURL((url) => url.pathname === '/upload-queue');
    await page.getByRole('heading', { name: 'Upload Queue' }).waitFor();
  });
});
