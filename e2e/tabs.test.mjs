// A user keeps the app open in many tabs of one browser. A browser keeps six connections per
// host, so the tabs share one event stream: every tab loads, each one receives the events, and
// when the tab holding the stream closes another takes it over.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { ipc, launchBrowser, shotBothThemes, startApp } from './support.mjs';

const WAIT_MS = 20_000;
const TABS = 6;

// Counts the event streams a page holds open.
function countStreams() {
  const Native = window.EventSource;
  window.__openStreams = 0;
  window.EventSource = class extends Native {
    constructor(...args) {
      super(...args);
      window.__openStreams += 1;
      const close = this.close.bind(this);
      let closed = false;
      this.close = () => {
        if (!closed) window.__openStreams -= 1;
        closed = true;
        close();
      };
    }
  };
}

describe('six tabs of one browser', { timeout: 240_000 }, () => {
  let app;
  let context;
  let browser;
  const tabs = [];

  before(async () => {
    app = await startApp();
    // One browser profile, as a user's tabs are: they share its connections and its storage.
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(countStreams);
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await app?.stop();
  });

  const streams = async () => (await Promise.all(tabs.map((tab) => tab.evaluate(() => window.__openStreams)))).reduce((a, b) => a + b, 0);
  const navigateAll = (path) => ipc(tabs[0], 'plugin:event|emit', { event: 'navigate', payload: path }, app.token);

  it('loads every tab, each with the dashboard', async () => {
    for (let i = 0; i < TABS; i++) {
      const tab = await context.newPage();
      tab.setDefaultTimeout(WAIT_MS);
      await tab.goto(app.url);
      // Skipped in the first tab, the tour stays away in the others, which share its storage.
      if (i === 0) await tab.getByRole('button', { name: 'Skip Tour' }).click();
      await tab.getByRole('heading', { name: 'Dashboard' }).waitFor();
      tabs.push(tab);
    }
    // A reload of one tab loads as the first load did.
    await tabs[TABS - 1].reload();
    await tabs[TABS - 1].getByRole('heading', { name: 'Dashboard' }).waitFor();
    assert.ok((await streams()) <= 1, `at most one event stream is open, found ${await streams()}`);
  });

  it('hands each event to every tab', async () => {
    const sent = await navigateAll('/settings');
    assert.equal(sent.status, 200, JSON.stringify(sent.body));
    for (const tab of tabs) await tab.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
    await shotBothThemes(tabs[TABS - 1], 'tabs-settings');
  });

  it('goes on when the tab holding the stream closes', async () => {
    const holder = (await Promise.all(tabs.map((tab) => tab.evaluate(() => window.__openStreams)))).findIndex((n) => n > 0);
    assert.ok(holder >= 0, 'one tab holds the stream');
    const [closed] = tabs.splice(holder, 1);
    await closed.close();
    // The stream opens again in another tab, which needs a moment.
    const until = Date.now() + WAIT_MS;
    while ((await streams()) !== 1) {
      assert.ok(Date.now() < until, 'another tab takes the stream over');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await navigateAll('/upload-queue');
    for (const tab of tabs) await tab.getByRole('heading', { name: 'Upload Queue', exact: true }).waitFor();
    assert.equal(await streams(), 1);
  });
});
