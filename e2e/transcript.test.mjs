// The Transcript tab of the session viewer over real-shaped Claude Code transcripts recorded by
// the historical scan: a long one stays light in the page, a chart click reaches a late message,
// oldest-first follows a line the watcher brings in, and hostile Markdown stays inert.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { writeLongTranscript } from './long-transcript.mjs';
import { makeRepository, writeProviderConfig } from './road.mjs';
import { installRecordingOpener, ipc, openAppPage, openedAddresses, settled, skipTour, until } from './support.mjs';

const WAIT_MS = 30_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const LONG_ID = '7d2f4b10-2c3e-4f5a-8b6c-1d2e3f4a5b6c';
const HOSTILE_ID = '9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d';
const DOCS = 'http://example.com/docs?a=1&b=2';

async function shot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `transcript-${name}.png`) });
}

/** Opens the session's page the way the app navigates, and waits for its first items. */
async function openSession(page, token, sessionId) {
  const sent = await ipc(page, 'plugin:event|emit', { event: 'navigate', payload: `/sessions/${sessionId}` }, token);
  assert.equal(sent.status, 200);
  await page.waitForURL((url) => url.pathname === `/sessions/${sessionId}`);
  await page.locator('[data-message-id]').first().waitFor();
}

/** Whether the element lies within the visible part of the scrolling main area. */
const inView = (page, selector) =>
  page.evaluate((selector) => {
    const element = document.querySelector(selector);
    const main = document.querySelector('main');
    if (!element || !main) return false;
    const box = element.getBoundingClientRect();
    const view = main.getBoundingClientRect();
    return box.bottom > view.top && box.top < view.bottom;
  }, selector);

/** Scrolls the main area down from the top until `locator` is drawn, then brings it into view. */
async function scrollTo(page, locator) {
  await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
  for (let i = 0; i < 100 && (await locator.count()) === 0; i++) {
    await page.evaluate(() => document.querySelector('main').scrollBy(0, 400));
    await page.waitForTimeout(100);
  }
  await locator.scrollIntoViewIfNeeded();
}

describe('transcript tab', { timeout: 300_000 }, () => {
  let app;
  let page;
  let close;
  let long;
  const outside = [];

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS, {
      prepareHome: (home) => installRecordingOpener(home, ['http', 'https']),
    }));
    await page.setViewportSize({ width: 1280, height: 900 });
    // The pictures and clicks are of the transcript, not of the tour over it.
    await skipTour(page);
    await page.reload();
    // Anything the page asks of another origin is noted and refused.
    await page.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(app.origin) || url.startsWith('data:')) return route.continue();
      outside.push(url);
      return route.abort();
    });

    const { workdir } = await makeRepository(app.home, 'demo');
    const folder = path.join(app.home, '.claude', 'projects', '-work-demo');
    long = await writeLongTranscript(path.join(folder, `${LONG_ID}.jsonl`), { sessionId: LONG_ID, cwd: workdir });
    const hostile = {
      parentUuid: null,
      isSidechain: false,
      userType: 'external',
      cwd: workdir,
      sessionId: HOSTILE_ID,
      version: '2.1.14',
      gitBranch: 'main',
      type: 'assistant',
      requestId: 'req_hostile',
      message: {
        model: 'claude-opus-4-5',
        id: 'msg_hostile',
        type: 'message',
        role: 'assistant',
        content: [
          {
            type: 'text',
            text: `**Careful** <script>window.injected = 1</script> <img src="https://images.example.invalid/x.png" onerror="window.injected = 2"> [run me](javascript:window.injected=3) [docs](${DOCS})`,
          },
        ],
        usage: { input_tokens: 5, output_tokens: 9, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 },
      },
      uuid: 'hostile-1',
      timestamp: '2026-01-03T10:00:00.000Z',
    };
    await writeFile(path.join(folder, `${HOSTILE_ID}.jsonl`), `${JSON.stringify(hostile)}\n`);
    await writeProviderConfig(app.home, 'claude-code', '~/.claude');
    const scanned = await ipc(page, 'scan_historical_sessions', { providerId: 'claude-code' }, app.token);
    assert.equal(scanned.status, 200, JSON.stringify(scanned.body));
  });
  after(() => close?.());

  it('a long transcript keeps only a few dozen items in the page', async () => {
    await openSession(page, app.token, LONG_ID);
    await page.getByText('Token Usage').waitFor();
    const drawn = await page.locator('[data-message-id]').count();
    assert.ok(drawn > 0 && drawn <= 60, `${drawn} items in the page`);
    await shot(page, 'long-light');
    // An answer with a heading, code and a table, and a tool result opened.
    await page.locator('[data-group-id]').first().getByRole('button', { name: '▼ Show' }).last().click();
    await scrollTo(page, page.getByRole('heading', { name: 'Step 3' }));
    await shot(page, 'markdown-light');
  });

  it('a click on the last bar of the chart brings the late message into view and flashes it', async () => {
    const selector = `[data-message-id="${long.lastId}"]`;
    await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
    assert.equal(await page.locator(selector).count(), 0, 'the late message is not drawn yet');
    await page.getByRole('img', { name: 'Token usage' }).locator('[data-bar]').last().dispatchEvent('click');
    await until('the late message is in view', () => inView(page, selector), 20_000);
    await page.locator(`${selector}.ring-2`).waitFor();
  });

  it('oldest first, at the end, follows a line appended while the watcher runs', async () => {
    const started = await ipc(page, 'start_claude_watcher', { projects: [] }, app.token);
    assert.equal(started.status, 200);
    // Down to the end; measured rows may move it, so go again until it settles.
    for (let i = 0; i < 5; i++) {
      await page.evaluate(() => {
        const main = document.querySelector('main');
        main.scrollTop = main.scrollHeight;
      });
      await page.waitForTimeout(150);
    }
    await page.waitForTimeout(1_500);
    const appended = await long.append('A line that arrives while the page is open.');
    await until('the appended line is in view', () => inView(page, `[data-message-id="${appended}"]`), 20_000);
    await shot(page, 'follow-light');
  });

  it('hostile Markdown runs nothing, fetches nothing and opens its web link unchanged', async () => {
    await openSession(page, app.token, HOSTILE_ID);
    await page.getByRole('link', { name: 'docs' }).waitFor();
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.getByText('run me').getAttribute('href'), null);
    await page.getByRole('link', { name: 'docs' }).click();
    assert.deepEqual(await openedAddresses(app.home, 1), [DOCS]);
    assert.equal(new URL(page.url()).pathname, `/sessions/${HOSTILE_ID}`, 'the window stayed in the app');
    assert.deepEqual(outside, []);
  });

  it('looks right in the dark theme too', async () => {
    await page.getByRole('button', { name: 'Switch to dark mode' }).click();
    // The pointer leaves the switch, so its tooltip is not over the header in the shot.
    await page.mouse.move(0, 0);
    // Past the theme's colour transition.
    await settled(page);
    await shot(page, 'hostile-dark');
    await openSession(page, app.token, LONG_ID);
    await page.getByText('Token Usage').waitFor();
    await page.locator('main').getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByText('Timeline Settings').waitFor();
    await shot(page, 'long-dark');
    await page.getByLabel(/Show thinking blocks/).uncheck();
    await page.mouse.click(5, 890);
    await page.getByRole('button', { name: 'Show Thinking' }).waitFor();
    await shot(page, 'banner-dark');
    await scrollTo(page, page.getByRole('heading', { name: 'Step 3' }));
    await shot(page, 'markdown-dark');
    await page.getByRole('button', { name: 'Show Thinking' }).click();
    // A narrow window: the gauge bar in place of the chart, a tool pair stacked.
    await page.setViewportSize({ width: 700, height: 900 });
    await page.getByText('Cached Context').first().waitFor();
    await shot(page, 'narrow-dark');
    await page.setViewportSize({ width: 1280, height: 900 });
  });
});
