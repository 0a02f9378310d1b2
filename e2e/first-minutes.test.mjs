// A new user's first minutes in browser mode, in a home with two old Claude Code transcripts:
// the tour walks through the provider page, switching the provider on names the rescan, a
// rating leaves an old session as it was, "All Sessions" means every provider, links open in a
// new tab when the desktop cannot open them, folder actions say they need the window, and a page without its token or its back
// end says what to do.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, shortClaudeTranscript } from './road.mjs';
import { openAppPage, skipTour, shotBothThemes } from './support.mjs';

const WAIT_MS = 20_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const SESSIONS = ['0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0', '1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d'];

/** A prompt and its answer, written in January: long before any run of this test. */
const transcript = (sessionId, cwd, hour) =>
  shortClaudeTranscript({
    sessionId,
    cwd,
    start: Date.UTC(2026, 0, 5, hour),
    prompt: 'tidy the readme',
    answer: 'Done.',
    answerAfterMs: 30_000,
    usage: { input_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 2 },
    requestId: `req_${hour}`,
    messageId: `msg_${hour}`,
  });

/** The screen in both themes, set the way the header's switch sets it. */
async function shot(page, name) {
  await shotBothThemes(page, `first-minutes-${name}`);
}

describe('the first minutes of a new user', { timeout: 300_000 }, () => {
  let app;
  let browser;
  let page;
  let close;
  const warnings = [];

  const goto = (address) => page.goto(new URL(address, app.origin).href);
  const nav = () => page.getByRole('navigation', { name: 'Main' });
  const cards = () => page.locator('article[data-session-id]');
  // The select follows the address a render later.
  const providerFilterIs = (value) =>
    page.waitForFunction((v) => document.querySelector('select[aria-label="Provider filter"]')?.value === v, value);

  before(async () => {
    ({ app, browser, page, close } = await openAppPage(WAIT_MS, {
      // No application of the machine is the desktop's handler for web addresses.
      env: { XDG_DATA_DIRS: '/nonexistent' },
      prepareHome: async (home) => {
        const { workdir } = await makeRepository(home, 'readme');
        const folder = path.join(home, '.claude', 'projects', '-work-readme');
        await mkdir(folder, { recursive: true });
        for (const [hour, id] of SESSIONS.entries()) await writeFile(path.join(folder, `${id}.jsonl`), transcript(id, workdir, hour + 9));
      },
    }));
    page.on('console', (message) => message.type() === 'warning' && warnings.push(message.text()));
    await page.setViewportSize({ width: 1280, height: 900 });
  });
  after(() => close?.());

  it('the tour shows how to configure a provider on a fresh install', async () => {
    await page.getByText('Welcome to Tessaroke!').waitFor();
    const titles = ['Active Providers', 'Provider Configuration', 'Home Directory', 'Enable Provider', 'File Watching', 'Provider Logs', 'Sessions'];
    for (const [index, title] of titles.entries()) {
      await page.getByRole('button', { name: `Next (Step ${index + 1} of 15)` }).click();
      // The tooltip's title, not the page's heading of the same name.
      await page.getByRole('button', { name: `Next (Step ${index + 2} of 15)` }).waitFor();
      await page.locator('h3.text-lg', { hasText: new RegExp(`^${title}$`) }).waitFor();
      if (title === 'Home Directory') {
        assert.equal(new URL(page.url()).pathname, '/provider/claude-code');
        await shot(page, 'tour-home-directory');
      }
    }
    assert.deepEqual(
      warnings.filter((text) => text.includes('Tour target not found')),
      [],
    );
    await page.getByRole('button', { name: 'Skip Tour' }).click();
    await skipTour(page);
  });

  it('switching Claude Code on names Rescan as the next step, which records the sessions waiting on disk', async () => {
    await goto('/provider/claude-code');
    await page.getByRole('checkbox', { name: 'Enabled' }).check();
    await page.getByText('Next step: Rescan').waitFor();
    // Browser mode has no folder picker: the field says a folder is typed instead.
    await page.getByText("Type the folder's path: in browser mode there is no folder picker.").waitFor();
    await shot(page, 'rescan-hint');
    await page.getByRole('button', { name: 'Rescan now' }).click();
    await page.getByText('Scan complete! Found and inserted 2 sessions.').waitFor();
    assert.equal(await page.getByText('Next step: Rescan').count(), 0);
  });

  it('rating a session from January leaves it without the LIVE badge', async () => {
    await goto('/sessions');
    await cards().nth(1).waitFor();
    await cards().first().getByRole('button', { name: 'Rating: Not Rated. Click to rate' }).click();
    await page.getByRole('menuitem', { name: 'Thumbs Up' }).click();
    await page.getByText('Rating saved!').waitFor();
    await cards().first().getByRole('button', { name: 'Rating: Thumbs Up. Click to rate' }).waitFor();
    // Past the moment the rating's "session-updated" has arrived.
    await page.waitForTimeout(1500);
    assert.equal(await page.getByText('LIVE', { exact: true }).count(), 0);
    await shot(page, 'rated');
  });

  it('"All Sessions" after a provider link lists every provider; an empty filtered list offers to clear', async () => {
    await nav().getByRole('button', { name: /Claude Code/ }).first().click();
    await page.waitForURL((url) => url.searchParams.get('provider') === 'claude-code');
    await providerFilterIs('claude-code');
    await nav().getByRole('button', { name: 'All Sessions' }).click();
    await page.waitForURL((url) => url.pathname === '/sessions' && !url.searchParams.has('provider'));
    await providerFilterIs('all');
    await cards().nth(1).waitFor();

    await page.getByLabel('Provider filter').selectOption('cursor');
    await page.getByText('No sessions match the filters').waitFor();
    await shot(page, 'no-match');
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await cards().nth(1).waitFor();
    await providerFilterIs('all');
    assert.equal(new URL(page.url()).searchParams.has('provider'), false);
  });

  it('a guide link opens in a new tab when the desktop has no handler; a project shows when it was last updated and its folder needs the window', async () => {
    const context = page.context();
    await context.route('https://cursor.com/**', (route) => route.fulfill({ contentType: 'text/html', body: '<title>Cursor</title>' }));
    await goto('/provider/cursor');
    await page.getByRole('heading', { name: 'Cursor Setup', exact: true }).waitFor();
    await page.getByText("Type the folder's path: in browser mode there is no folder picker.").waitFor();
    await shot(page, 'cursor-guide');
    const [tab] = await Promise.all([context.waitForEvent('page'), page.getByRole('link', { name: 'Cursor', exact: true }).click()]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), 'https://cursor.com/');
    await tab.close();

    await goto('/projects');
    // A project's last activity is its row's update: the day its sessions were recorded.
    const recorded = await page.evaluate(() => new Date().toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' }));
    await page.getByText(`Last activity: ${recorded}`).first().waitFor();
    await shot(page, 'projects');
    await page.getByRole('link', { name: /^Project / }).first().click();
    await page.getByRole('button', { name: 'Open Folder' }).click();
    await page.getByText('Opening folders needs the Tessaroke desktop window').waitFor();
    await shot(page, 'open-folder');
  });

  it('a page opened without its token says how to open it', async () => {
    const bare = await browser.newPage();
    try {
      await bare.goto(app.origin);
      await bare.getByText('Cannot reach Tessaroke').waitFor({ timeout: WAIT_MS });
      await bare.getByText('This page needs the address Tessaroke printed when it started').waitFor();
      assert.equal(await bare.getByText('HTTP 401').count(), 0);
      await shot(bare, 'no-token');
    } finally {
      await bare.close();
    }
  });

  it('a back end that stopped reads as not running', async () => {
    await goto('/');
    // The screen's code loads while the back end still serves it; only its command then fails.
    await nav().getByRole('button', { name: 'Projects' }).click();
    await page.getByRole('heading', { name: 'Projects' }).waitFor();
    await nav().getByRole('button', { name: 'Dashboard' }).click();
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await app.stop();
    await nav().getByRole('button', { name: 'Projects' }).click();
    // The page's own action and its banner both say what to do.
    await page.getByText('Tessaroke has stopped. Start it again; this page reconnects by itself.').nth(1).waitFor();
    assert.equal(await page.getByText('Failed to fetch').count(), 0);
    await shot(page, 'back-end-stopped');
  });
});
