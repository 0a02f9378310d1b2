import assert from 'node:assert/strict';
import { mkdir, rename, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openAppPage } from './support.mjs';

const WAIT_MS = 20_000;

describe('config-changed', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => ({ app, page, close } = await openAppPage(WAIT_MS)));
  after(() => close?.());

  /** Opens the page's event stream and resolves once it is open; `next` waits for the next config-changed. */
  async function listen() {
    await page.evaluate(
      ({ token, waitMs }) =>
        new Promise((resolve, reject) => {
          const source = new EventSource(`/events?token=${encodeURIComponent(token)}`);
          window.__configChanges = [];
          source.addEventListener('config-changed', (e) => window.__configChanges.push(e.data));
          source.onopen = resolve;
          source.onerror = () => reject(new Error('event stream did not open'));
          setTimeout(() => reject(new Error('event stream did not open in time')), waitMs);
        }),
      { token: app.token, waitMs: WAIT_MS },
    );
  }

  function received() {
    return page.evaluate(() => window.__configChanges.slice());
  }

  it('an outside save of ~/.tessaroke/config.json reaches the page', async () => {
    await listen();
    // Saved the way editors and our own writer do it: a temporary file renamed over the real one.
    const folder = path.join(app.home, '.tessaroke');
    await mkdir(folder, { recursive: true, mode: 0o700 });
    const temporary = path.join(folder, 'config.json.saving');
    await writeFile(temporary, JSON.stringify({ serverUrl: 'https://example.invalid' }, null, 2), { mode: 0o600 });
    await rename(temporary, path.join(folder, 'config.json'));

    await page.waitForFunction(() => window.__configChanges.length > 0, null, { timeout: WAIT_MS });
    const [first] = await received();
    assert.equal(first, 'null', 'the payload is null');
  });

  it('a save of another file in the data folder says nothing', async () => {
    const before = (await received()).length;
    const folder = path.join(app.home, '.tessaroke');
    await writeFile(path.join(folder, 'unrelated.json'), '{}');
    await new Promise((resolve) => setTimeout(resolve, 2_000));
    assert.equal((await received()).length, before);
  });
});
