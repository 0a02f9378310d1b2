// A back end that stops under an open page and starts again at the same address: the page says
// it stopped, greys what claimed to be live, and comes back by itself once the back end answers.
import assert from 'node:assert/strict';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { shortClaudeTranscript } from './road.mjs';
import { launchBrowser, shotBothThemes, skipTour, startApp } from './support.mjs';

const WAIT_MS = 20_000;
const STOPPED = 'Tessaroke has stopped. Start it again; this page reconnects by itself.';

describe('a back end that stops and starts again', { timeout: 240_000 }, () => {
  let app;
  let browser;
  let page;
  let args;

  before(async () => {
    // No --port: the port of the last start is taken again, and the token kept with it.
    args = [];
    app = await startApp({
      args,
      keepHome: true,
      // One project, so that there is something to watch.
      prepareHome: async (home) => {
        const folder = path.join(home, '.claude', 'projects', '-work-demo');
        await mkdir(folder, { recursive: true });
        const sessionId = '2c4e6a8b-1d3f-4a5b-8c7d-9e0f1a2b3c4d';
        await writeFile(
          path.join(folder, `${sessionId}.jsonl`),
          shortClaudeTranscript({
            sessionId,
            cwd: path.join(home, 'work', 'demo'),
            start: Date.UTC(2026, 0, 2, 10),
            prompt: 'hello',
            answer: 'Hello.',
            answerAfterMs: 2_000,
            usage: { input_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 1 },
            requestId: 'req_1',
            messageId: 'msg_1',
          }),
        );
      },
    });
    browser = await launchBrowser();
    page = await browser.newPage();
    page.setDefaultTimeout(WAIT_MS);
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(app.url);
    await skipTour(page);
    await page.goto(new URL('/provider/claude-code', app.origin).href);
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await app?.stop();
    if (app) await rm(app.home, { recursive: true, force: true });
  });

  const watching = () => page.getByText('Watching files', { exact: true });

  it('says so and greys the live marks while it is away', async () => {
    await page.getByRole('heading', { name: 'Claude Code' }).waitFor();
    await page.getByRole('checkbox', { name: 'Enabled' }).check();
    await watching().waitFor();
    await app.stop();
    await page.getByRole('alert').filter({ hasText: STOPPED }).waitFor();
    const look = await watching().evaluate((element) => getComputedStyle(element.closest('[data-live]') ?? element).filter);
    assert.equal(look, 'grayscale(1)');
    await shotBothThemes(page, 'reconnect-stopped');
  });

  it('comes back by itself at the same address, reading the screen anew', async () => {
    const before = app.token;
    app = await startApp({ args, home: app.home, keepHome: true });
    assert.equal(app.token, before, 'the back end keeps its token with its port');
    await page.getByRole('alert').filter({ hasText: STOPPED }).waitFor({ state: 'detached' });
    // Read again from the new back end, whose watcher was started for the enabled provider.
    await watching().waitFor();
    const lost = await page.evaluate(() => document.documentElement.hasAttribute('data-backend-lost'));
    assert.equal(lost, false);
    await shotBothThemes(page, 'reconnect-back');
  });
});
