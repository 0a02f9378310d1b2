// The session list, its filters and actions, and the project screens, over sessions recorded
// from a Claude Code home by the historical scan.
import assert from 'node:assert/strict';
import { appendFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage, skipTour } from './support.mjs';

const WAIT_MS = 20_000;
const SESSIONS = 51;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;

const sessionId = (i) => `5e55${String(i).padStart(4, '0')}-1b0e-4e7d-8c6b-2a9f8e7d6c5b`;

/** A short real-shaped transcript: a prompt and an answer, an hour apart per session. */
function transcript(i, cwd) {
  const start = Date.UTC(2026, 0, 1, 8) + i * 3_600_000;
  const envelope = { isSidechain: false, userType: 'external', cwd, sessionId: sessionId(i), version: '2.1.14', gitBranch: 'main' };
  const lines = [
    { ...envelope, parentUuid: null, type: 'user', message: { role: 'user', content: `fix test ${i}` }, uuid: `u${i}`, timestamp: new Date(start).toISOString() },
    {
      ...envelope,
      parentUuid: `u${i}`,
      type: 'assistant',
      requestId: `req_${i}`,
      message: {
        model: 'claude-opus-4-5',
        id: `msg_${i}`,
        type: 'message',
        role: 'assistant',
        content: [{ type: 'text', text: `Fixed test ${i}.` }],
        stop_reason: 'end_turn',
        usage: { input_tokens: 9, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 8 },
      },
      uuid: `a${i}`,
      timestamp: new Date(start + 65_000).toISOString(),
    },
  ];
  return `${lines.map((line) => JSON.stringify(line)).join('\n')}\n`;
}

async function shot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
    await page.evaluate((t) => {
      localStorage.setItem('theme', t);
      document.documentElement.setAttribute('data-theme', t);
    }, theme);
    // Past the cards' colour transition.
    await page.waitForTimeout(500);
    await page.screenshot({ path: path.join(ARTIFACTS, `sessions-list-${name}-${theme}.png`) });
  }
  await page.evaluate(() => {
    localStorage.setItem('theme', 'tessaroke-light');
    document.documentElement.setAttribute('data-theme', 'tessaroke-light');
  });
}

/** Waits, within a bound, until `read` gives `expected`. */
async function eventually(read, expected) {
  let value = await read();
  for (let i = 0; i < 100 && JSON.stringify(value) !== JSON.stringify(expected); i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    value = await read();
  }
  assert.deepEqual(value, expected);
}

describe('session list and projects', { timeout: 300_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);
  const sql = async (statement, params = []) => (await call('execute_sql', { sql: statement, params })).body;
  const goto = (address) => page.goto(new URL(address, app.origin).href);
  const cards = () => page.locator('article[data-session-id]');

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));
    await page.setViewportSize({ width: 1280, height: 900 });
    // The tour would sit over the pages.
    await skipTour(page);
    ({ workdir } = await makeRepository(app.home, 'demo'));
    const folder = path.join(app.home, '.claude', 'projects', '-work-demo');
    await mkdir(folder, { recursive: true });
    for (let i = 0; i < SESSIONS; i += 1) await writeFile(path.join(folder, `${sessionId(i)}.jsonl`), transcript(i, workdir));
    await writeProviderConfig(app.home, 'claude-code', '~/.claude');
    // From here, not the page: on a busy machine the scan may outlast the page helper's bound.
    const scanned = await fetch(new URL('/ipc/scan_historical_sessions', app.origin), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': app.token },
      body: JSON.stringify({ providerId: 'claude-code' }),
    });
    assert.equal(scanned.status, 200, await scanned.text());
    assert.equal((await sql('SELECT COUNT(*) AS n FROM agent_sessions'))[0].n, SESSIONS);
    // A signed-in user, so the sync action goes past its sign-in step.
    const saved = await call('save_config_command', { config: { apiKey: 'test-key', username: 'tester', serverUrl: 'http://127.0.0.1:9' } });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
  });
  after(() => close?.());

  it('reveals 50 cards, then the 51st as the marker scrolls into view', async () => {
    await goto('/sessions');
    const marker = page.getByText(`Loading more... (50 of ${SESSIONS})`);
    await marker.waitFor();
    assert.equal(await cards().count(), 50);
    // A list left alone runs no animation: none of its sessions is live, and the marker waiting
    // below the cards has no spinner. The start's splash may still be fading over a fast list.
    await page.locator('#loading-screen').waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => document.getAnimations().map((a) => a.animationName ?? 'transition')), []);
    await shot(page, 'page');
    await marker.scrollIntoViewIfNeeded();
    await page.getByText(`All ${SESSIONS} sessions loaded`).waitFor();
    assert.equal(await cards().count(), SESSIONS);
  });

  it('keeps the provider and date filters across a reload', async () => {
    await goto('/sessions');
    await page.getByLabel('Provider filter').selectOption('claude-code');
    await page.waitForURL((url) => url.searchParams.get('provider') === 'claude-code');
    await page.getByLabel('Date filter').selectOption('range');
    await page.getByLabel('From', { exact: true }).fill('2026-01-01');
    await page.getByLabel('To', { exact: true }).fill('2026-01-01');
    // Sessions 0 to 15 end on 1 January in every zone the machine may have.
    await page.getByText('No sessions found').waitFor({ state: 'hidden' });
    await shot(page, 'filters');
    await goto('/sessions');
    assert.equal(await page.getByLabel('Provider filter').inputValue(), 'claude-code');
    assert.equal(await page.getByLabel('Date filter').inputValue(), 'range');
    assert.equal(await page.getByLabel('From', { exact: true }).inputValue(), '2026-01-01');
    assert.equal(await page.getByLabel('To', { exact: true }).inputValue(), '2026-01-01');
    // Back to everything for the tests that follow.
    await page.getByLabel('Date filter').selectOption('all');
    await page.getByLabel('Provider filter').selectOption('all');
    await page.getByText(`Loading more... (50 of ${SESSIONS})`).waitFor();
  });

  it('shows the filtered empty state for a project id with a quote', async () => {
    await goto(`/sessions?project=${encodeURIComponent("x' OR 1=1 --")}`);
    // A filter is set: the list says so and offers to clear it.
    await page.getByText('No sessions match the filters').waitFor();
    await page.getByRole('button', { name: 'Clear filters' }).waitFor();
    assert.equal(await cards().count(), 0);
    await shot(page, 'empty');
  });

  it('re-queue under sync mode "Nothing" opens the sync-mode section and changes no row', async () => {
    const id = sessionId(SESSIONS - 1);
    assert.deepEqual(await sql("UPDATE agent_sessions SET sync_failed_reason = 'upload refused' WHERE session_id = ?", [id]), []);
    await goto('/sessions');
    const card = page.locator(`article[data-session-id="${id}"]`);
    await card.getByRole('button', { name: 'Sync Failed - Click to view error' }).click();
    const dialog = page.getByRole('dialog', { name: 'Sync Failed' });
    await dialog.getByText(`Session ID: ${id}`).waitFor();
    await dialog.getByText('upload refused').waitFor();
    await shot(page, 'sync-failed');
    await dialog.getByRole('button', { name: 'Retry Upload' }).click();
    await page.waitForURL((url) => url.pathname === '/provider/claude-code' && url.hash === '#sync-mode');
    assert.deepEqual(await sql('SELECT sync_failed_reason FROM agent_sessions WHERE session_id = ?', [id]), [
      { sync_failed_reason: 'upload refused' },
    ]);
  });

  it('"Process All" in core mode ends with its summary toast', async () => {
    await goto('/sessions');
    await page.getByRole('button', { name: 'Process All' }).click();
    const dialog = page.getByRole('dialog', { name: 'Choose Processing Mode' });
    await dialog.getByText(`You are about to process ${SESSIONS} sessions.`, { exact: false }).waitFor();
    await shot(page, 'processing-mode');
    await dialog.getByRole('button', { name: /Core Metrics Only/ }).click();
    await page.getByText(`Bulk core metrics complete! ${SESSIONS} sessions processed successfully.`).waitFor({ timeout: 120_000 });
    await eventually(
      async () => (await sql("SELECT COUNT(*) AS n FROM agent_sessions WHERE core_metrics_status = 'completed'"))[0].n,
      SESSIONS,
    );
    // The run leaves selection mode.
    await page.getByRole('button', { name: 'Select', exact: true }).waitFor();
  });

  it('"Active Only" shows a session the watcher just recorded as a live card', async () => {
    assert.equal((await call('start_claude_watcher', { projects: [] })).status, 200);
    await goto('/sessions');
    const toggle = page.getByRole('checkbox', { name: 'Active Only' });
    await page.getByText(`Loading more... (50 of ${SESSIONS})`).waitFor();
    assert.equal(await toggle.isDisabled(), true);
    const id = sessionId(SESSIONS - 2);
    const line = {
      parentUuid: `a${SESSIONS - 2}`,
      isSidechain: false,
      userType: 'external',
      cwd: workdir,
      sessionId: id,
      version: '2.1.14',
      gitBranch: 'main',
      type: 'user',
      message: { role: 'user', content: 'and now the docs' },
      uuid: `late${SESSIONS - 2}`,
      timestamp: new Date().toISOString(),
    };
    await appendFile(path.join(app.home, '.claude', 'projects', '-work-demo', `${id}.jsonl`), `${JSON.stringify(line)}\n`);
    await page.waitForFunction(() => !document.querySelector('input[type=checkbox].toggle')?.disabled);
    await toggle.check();
    const live = page.getByRole('link', { name: 'Active session demo' });
    await live.getByText('Latest Activity').waitFor();
    await live.getByText('LIVE').waitFor();
    assert.equal(await cards().count(), 1);
    await shot(page, 'active');
    await toggle.uncheck();
    await page.getByText(`Loading more... (50 of ${SESSIONS})`).waitFor();
  });

  it('shows the project grid and its detail, with a Claude tab only once there is a .claude', async () => {
    await goto('/projects');
    await page.getByText('1 project found').waitFor();
    const card = page.getByRole('link', { name: 'Project demo' });
    await card.getByText(`${SESSIONS} sessions`).waitFor();
    await shot(page, 'projects');
    await card.click();
    await page.getByRole('heading', { name: 'Project Detail' }).waitFor();
    await page.getByText(workdir, { exact: true }).waitFor();
    await page.getByText(`Showing 50 of ${SESSIONS} sessions (most recent)`).waitFor();
    const tabs = page.getByRole('tab');
    assert.deepEqual((await tabs.allTextContents()).map((t) => t.replace(/\d+/g, '').trim()), ['Recent Sessions', 'Context', 'Changes']);
    await shot(page, 'project-detail');
    // With Claude Code configuration in the folder the tab appears, with its file count.
    await mkdir(path.join(workdir, '.claude', 'commands'), { recursive: true });
    await writeFile(path.join(workdir, '.claude', 'commands', 'review.md'), '# Review\n\nReview the change.\n');
    await page.reload();
    const claudeTab = page.getByRole('tab', { name: /Claude/ });
    await claudeTab.waitFor();
    assert.match(await claudeTab.textContent(), /1/);
    await page.getByRole('button', { name: 'Back to Projects' }).or(page.getByRole('link', { name: 'Back to Projects' })).click();
    await page.waitForURL((url) => url.pathname === '/projects');
  });
});
