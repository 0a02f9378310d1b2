import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage } from './support.mjs';

const VERSION = '0.1.45';
const WAIT_MS = 15_000;

describe('browser mode', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => ({ app, page, close } = await openAppPage(WAIT_MS)));
  after(() => close?.());

  /** The routed screen's heading once the frame is up and the loading screen has gone. */
  async function startScreen() {
    await page.getByRole('banner').getByText('Tessaroke', { exact: true }).waitFor();
    await page.locator('#loading-screen').waitFor({ state: 'detached' });
    return page.locator('main h1').first().textContent();
  }

  it('the page opens the frame once the back end has answered', async () => {
    const name = await ipc(page, 'plugin:app|name', {}, app.token);
    assert.equal(name.status, 200);
    assert.equal(typeof name.body, 'string');
    assert.ok(name.body.length > 0);
    assert.equal(await startScreen(), 'Dashboard');
  });

  it('commands answer as the protocol says', async () => {
    const cases = [
      ['application command', 'check_directory_exists', { path: '~' }, { status: 200, body: true }],
      ['module command', 'plugin:app|version', {}, { status: 200, body: VERSION }],
      [
        'module command outside the access list',
        'plugin:window|close',
        { label: 'main' },
        { status: 400, body: 'Command plugin:window|close not allowed by ACL' },
      ],
      ['unknown command', 'nope', {}, { status: 400, body: 'Command nope not found' }],
    ];
    for (const [name, cmd, args, expected] of cases) {
      assert.deepEqual(await ipc(page, cmd, args, app.token), expected, name);
    }
  });

  it('a key given twice is an argument error, as the window transport gives it', async () => {
    const reply = await page.evaluate(async (token) => {
      const response = await fetch('/ipc/check_directory_exists', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': token },
        body: '{"path":"~","path":"/"}',
        signal: AbortSignal.timeout(10_000),
      });
      return { status: response.status, body: await response.json() };
    }, app.token);
    assert.deepEqual(reply, {
      status: 400,
      body: 'invalid args `path` for command `check_directory_exists`: duplicate field `path`',
    });
  });

  it('a missing or wrong token is refused', async () => {
    for (const [name, token] of [
      ['no token', null],
      ['wrong token', `${app.token}x`],
      ['empty token', ''],
    ]) {
      const { status } = await ipc(page, 'plugin:app|version', {}, token);
      assert.equal(status, 401, name);
    }
    const events = await page.evaluate(async () => {
      const statuses = [];
      for (const query of ['', '?token=wrong']) {
        const response = await fetch(`/events${query}`, { signal: AbortSignal.timeout(10_000) });
        statuses.push(response.status);
        await response.body?.cancel();
      }
      return statuses;
    });
    assert.deepEqual(events, [401, 401]);
  });

  it('an emitted event reaches an event stream, and an emit with a wrong token does not', async () => {
    const result = await page.evaluate(
      async ({ token, waitMs }) => {
        const post = async (cmd, args, tok) => {
          const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': tok },
            body: JSON.stringify(args),
            signal: AbortSignal.timeout(waitMs),
          });
          return { status: response.status, body: await response.json().catch(() => null) };
        };
        const source = new EventSource(`/events?token=${encodeURIComponent(token)}`);
        try {
          await new Promise((resolve, reject) => {
            source.onopen = resolve;
            source.onerror = () => reject(new Error('event stream did not open'));
            setTimeout(() => reject(new Error('event stream did not open in time')), waitMs);
          });
          const first = new Promise((resolve, reject) => {
            source.addEventListener('e2e-ping', (e) => resolve(JSON.parse(e.data)));
            setTimeout(() => reject(new Error('no e2e-ping event arrived')), waitMs);
          });
          const listen = await post('plugin:event|listen', { event: 'e2e-ping', target: { kind: 'Any' }, handler: 1 }, token);
          const refused = await post('plugin:event|emit', { event: 'e2e-ping', payload: { n: 0 } }, `${token}x`);
          const emitted = await post('plugin:event|emit', { event: 'e2e-ping', payload: { n: 1 } }, token);
          const payload = await first;
          const unlisten = await post('plugin:event|unlisten', { event: 'e2e-ping', eventId: listen.body }, token);
          return { listen, refused: refused.status, emitted: emitted.status, payload, unlisten: unlisten.status };
        } finally {
          source.close();
        }
      },
      { token: app.token, waitMs: WAIT_MS },
    );
    assert.equal(result.listen.status, 200);
    assert.equal(typeof result.listen.body, 'number');
    assert.deepEqual(
      { refused: result.refused, emitted: result.emitted, payload: result.payload, unlisten: result.unlisten },
      { refused: 401, emitted: 200, payload: { n: 1 }, unlisten: 200 },
    );
  });

  it('a route opened later without the token in its address still reaches the back end', async () => {
    // Any path serves the entry page; the token kept for the tab stands in for the one in the URL.
    await page.goto(`${app.origin}/settings`);
    assert.equal(await startScreen(), 'Settings');
    // The version in the About card came from the back end.
    await page.getByText(VERSION, { exact: true }).first().waitFor();
  });
  it('the start screen is drawn in both themes', async () => {
    const artifacts = new URL('./artifacts/', import.meta.url).pathname;
    mkdirSync(artifacts, { recursive: true });
    for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
      await page.evaluate((t) => {
        localStorage.setItem('theme', t);
        // The pictures are of the frame, not of the tour over it.
        localStorage.setItem(
          'tessaroke-onboarding-storage',
          JSON.stringify({ state: { hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 }, version: 0 }),
        );
      }, theme);
      await page.reload();
      assert.equal(await startScreen(), 'Settings');
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), theme);
      await page.screenshot({ path: `${artifacts}start-${theme}.png` });
    }
  });
});
