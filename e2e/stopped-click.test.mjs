// A user clicks through the sidebar while the back end is stopped: the screens they ask for
// cannot be fetched, yet the page keeps its frame, says it waits, and shows them once the back
// end is started again.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, shotBothThemes, startApp } from './support.mjs';

const WAIT_MS = 20_000;
const STOPPED = 'Tessaroke has stopped. Start it again; this page reconnects by itself.';

describe('clicks while the back end is stopped', { timeout: 180_000 }, () => {
  let app;
  let browser;
  let page;
  // No --port: the port of the last start is taken again, and the token kept with it.
  const args = [];
  const errors = [];

  before(async () => {
    app = await startApp({ args, keepHome: true });
    browser = await launchBrowser();
    page = await browser.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (error) => errors.push(error.message));
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(app.url);
    await page.getByRole('button', { name: 'Skip Tour' }).click();
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await app?.stop();
    if (app) await rm(app.home, { recursive: true, force: true });
  });

  const sidebar = (name) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: true });
  const waiting = () => page.getByRole('status').filter({ hasText: 'Waiting for Tessaroke' });

  it('keeps the frame and says the screen waits', async () => {
    await app.stop();
    await page.getByRole('alert').filter({ hasText: STOPPED }).waitFor();
    // Neither screen was opened before, so neither script is in the page yet.
    await sidebar('Projects').click();
    await waiting().waitFor();
    await sidebar('Upload Queue').click();
    await waiting().waitFor();
    await sidebar('Projects').click();
    await waiting().waitFor();
    assert.ok(await sidebar('Dashboard').isVisible(), 'the sidebar is still drawn');
    assert.ok(await page.evaluate(() => document.getElementById('root').childElementCount > 0), 'the page is not emptied');
    assert.ok(!errors.some((e) => e.includes('dynamically imported module')), errors.join('\n'));
    await shotBothThemes(page, 'stopped-click-waiting');
  });

  it('shows the screen once the back end answers again', async () => {
    app = await startApp({ args, home: app.home, keepHome: true });
    await page.getByRole('alert').filter({ hasText: STOPPED }).waitFor({ state: 'detached' });
    await page.getByText('No projects found', { exact: true }).waitFor();
    await sidebar('Upload Queue').click();
    await page.getByRole('heading', { name: 'Upload Queue', exact: true }).waitFor();
    assert.equal(await waiting().count(), 0);
    await shotBothThemes(page, 'stopped-click-back');
  });
});
