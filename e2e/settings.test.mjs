import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage, skipTour } from './support.mjs';

const WAIT_MS = 15_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const KEY = 'sk-ant-e2e-0123456789';

// The application's own keyring: a private session bus with an unlocked keyring daemon on it.
const PRIVATE_KEYRING = [
  'dbus-run-session',
  '--',
  'sh',
  '-c',
  'printf e2e-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"',
];

describe('the settings page with a keyring', { timeout: 180_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS, { wrap: PRIVATE_KEYRING }));
    await page.setViewportSize({ width: 1280, height: 900 });
    await skipTour(page);
    await page.goto(new URL('/settings', app.origin).href);
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
  });
  after(() => close?.());

  it('stores a typed key in the secret store and shows it only as configured', async () => {
    await page.getByRole('textbox', { name: /^Claude API Key/ }).fill(KEY);
    await page.getByRole('button', { name: 'Save Claude API Key' }).click();
    await page.getByText('✓ Claude API key configured').waitFor();
    assert.equal(await page.getByRole('textbox', { name: /^Claude API Key/ }).inputValue(), '');
    const stored = await ipc(page, 'plugin:secrets|get', { name: 'claude' }, app.token);
    assert.deepEqual(stored, { status: 200, body: KEY });
    assert.equal(await page.evaluate((key) => JSON.stringify(localStorage).includes(key), KEY), false);

    // After a restart of the page the key is read back from the secret store.
    await page.reload();
    await page.getByText('✓ Claude API key configured').waitFor();
    assert.equal(await page.content().then((html) => html.includes(KEY)), false);
  });

  it('is drawn in both themes', async () => {
    for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
      await page.evaluate((t) => localStorage.setItem('theme', t), theme);
      await page.reload();
      await page.getByText('✓ Claude API key configured').waitFor();
      // The loading screen fades out over the page after it draws; the shot is the page alone.
      await page.locator('#loading-screen').waitFor({ state: 'detached' });
      await mkdir(ARTIFACTS, { recursive: true });
      // The content area scrolls on its own; a tall window shows the whole page at once.
      await page.setViewportSize({ width: 1280, height: 2200 });
      await page.screenshot({ path: path.join(ARTIFACTS, `settings-${theme}.png`) });
      await page.setViewportSize({ width: 1280, height: 900 });
    }
  });
});
