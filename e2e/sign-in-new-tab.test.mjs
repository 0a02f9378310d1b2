// Browser mode on a machine where nothing opens web addresses: Login opens the service's
// sign-in page in a new tab of the user's own browser and the sign-in completes there.
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openAppPage, skipTour, startRemoteService, shotBothThemes } from './support.mjs';

const WAIT_MS = 30_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const KEY = 'e2e-tab-key-71c3';
const USER = { username: 'tab-user', name: 'Tab User', avatarUrl: null };

const shot = (page, name) => shotBothThemes(page, `sign-in-new-tab-${name}`);

describe('sign-in in a new tab', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;
  let service;

  before(async () => {
    service = await startRemoteService(['--key', KEY, '--tenant-id', 't-1', '--tenant-name', 'One', '--user', JSON.stringify(USER)]);
    // No application of the machine is the desktop's handler for web addresses.
    ({ app, page, close } = await openAppPage(WAIT_MS, { env: { XDG_DATA_DIRS: '/nonexistent' } }));
    await skipTour(page);
    await page.setViewportSize({ width: 1280, height: 900 });
  });
  after(async () => {
    await close?.();
    await service?.stop();
  });

  it('opens the sign-in page in a new tab and signs in', async () => {
    await page.goto(new URL('/settings', app.origin).href);
    // The login box: its own settings button shows the server field.
    const box = page.locator('form').locator('xpath=..');
    await box.getByRole('button', { name: 'Settings', exact: true }).click();
    await box.getByLabel('Server URL').fill(service.url);

    const tabOpened = page.context().waitForEvent('page');
    await box.getByRole('button', { name: 'Sign In' }).click();
    const tab = await tabOpened;
    // The new tab cannot reach back into the application's page. It navigates on to the
    // callback, whose success page closes itself a second later, so it is asked while it loads.
    const opener = await tab.evaluate(() => window.opener).catch(() => null);
    assert.equal(opener, null);

    await page.getByRole('button', { name: 'Sign In' }).waitFor({ state: 'detached' });
    // Signed in: the account is shown once it is saved.
    await page.getByRole('main').getByText('@tab-user').waitFor();
    if (!tab.isClosed()) await tab.close();
    const account = JSON.parse(await readFile(path.join(app.home, '.tessaroke', 'config.json'), 'utf8'));
    assert.equal(account.apiKey, KEY);
    assert.equal(account.username, 'tab-user');
    await page.getByRole('main').getByText('@tab-user').waitFor();
    await shot(page, 'signed-in');
  });

  it('shows the sign-in page as a link when the browser blocks the new tab', async () => {
    await page.getByRole('main').getByRole('button', { name: 'Logout' }).click();
    const box = page.locator('form').locator('xpath=..');
    await box.getByRole('button', { name: 'Settings', exact: true }).click();
    await box.getByLabel('Server URL').fill(service.url);
    // The pop-up blocker refuses the first new tab only.
    await page.evaluate(() => {
      const open = window.open.bind(window);
      window.open = (...args) => {
        window.open = open;
        return null;
      };
    });

    await box.getByRole('button', { name: 'Sign In' }).click();
    const link = page.getByRole('link', { name: 'Open the sign-in page' });
    await link.waitFor();
    await shot(page, 'blocked');
    const tabOpened = page.context().waitForEvent('page');
    await link.click();
    const tab = await tabOpened;
    // The success page closes itself after a moment: the signed-in page is the proof.
    await page.getByRole('main').getByText('@tab-user').waitFor();
    if (!tab.isClosed()) await tab.close();
  });
});
