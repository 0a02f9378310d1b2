import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage, skipTour, until } from './support.mjs';

const WAIT_MS = 15_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;

// The page's side of an update: the shell's updater and process commands answer as they would
// for a newer release, and the progress travels as real events through the back end.
describe('an offered update', { timeout: 180_000 }, () => {
  let app;
  let page;
  let close;
  const calls = [];
  let releaseDownload = () => {};
  const downloadHeld = new Promise((resolve) => (releaseDownload = resolve));

  const command = (name) => (url) => decodeURIComponent(new URL(url).pathname) === `/ipc/${name}`;
  const reply = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));
    await page.setViewportSize({ width: 1280, height: 1000 });
    await page.route(command('plugin:updater|check'), (route) => {
      calls.push('check');
      return reply(route, { rid: 7, currentVersion: '0.1.45', version: '0.2.0', date: null, body: null, rawJson: {} });
    });
    await page.route(command('plugin:updater|download_and_install'), async (route) => {
      calls.push('download');
      const { progressEvent } = route.request().postDataJSON();
      const emit = (payload) => ipc(page, 'plugin:event|emit', { event: progressEvent, payload }, app.token);
      await emit({ event: 'Started', data: { contentLength: 2500 } });
      for (let i = 0; i < 25; i += 1) await emit({ event: 'Progress', data: { chunkLength: 100 } });
      await downloadHeld;
      await emit({ event: 'Finished' });
      return reply(route, null);
    });
    await page.route(command('plugin:process|restart'), (route) => {
      calls.push('restart');
      return reply(route, null);
    });
    await skipTour(page);
    await page.reload();
  });
  after(() => close?.());

  it('the header offers it and the settings page downloads it with its progress bar', async () => {
    const update = page.getByRole('banner').getByRole('button', { name: 'Update' });
    await update.waitFor();
    await update.click();
    await page.waitForURL((url) => url.pathname === '/settings');
    await page.getByText('Version 0.2.0 is now available').waitFor();
    // The header's request starts the download without a further click.
    await page.getByText('Downloading...').waitFor();
    await page.getByText('50%').waitFor();
    assert.equal(await page.getByRole('progressbar').getAttribute('value'), '50');
    await mkdir(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'update-downloading-light.png') });
    releaseDownload();
    await page.getByRole('button', { name: 'Download and Install Update' }).waitFor();
    // The button comes back before the relaunch is asked for; its last record says it has returned.
    const last = 'Relaunch returned without error but app is still running';
    const logs = async () => (await ipc(page, 'get_provider_logs', { provider: 'updater' }, app.token)).body.map((e) => e.message);
    const records = await until('the relaunch to return', async () => {
      const messages = await logs();
      return messages.includes(last) && messages;
    }, WAIT_MS);
    // The first page may have checked too, before the reload; one download, one restart.
    assert.deepEqual(calls.filter((call) => call !== 'check'), ['download', 'restart']);
    assert.equal(calls[0], 'check');

    for (const message of [
      'Starting download and install',
      'Download started',
      'Download progress: 10 chunks, 1000 bytes',
      'Download progress: 20 chunks, 2000 bytes',
      'Download finished, starting installation',
      'Installation complete, preparing to relaunch app',
      'Relaunch returned without error but app is still running',
    ]) {
      assert.ok(records.includes(message), `${message} in ${JSON.stringify(records)}`);
    }
    assert.equal(records.filter((m) => m.startsWith('Download progress')).length, 2);
  });
});
