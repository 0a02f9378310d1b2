// The dashboard, logs and upload-queue pages over a Claude Code home recorded by a historical
// scan, signed in against a remote service that refuses every upload with 500.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage, skipTour, startRemoteService } from './support.mjs';

const WAIT_MS = 20_000;
// Three attempts 2 s and 4 s apart, after a database poll of up to 10 s.
const UPLOAD_FAILS_MS = 90_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const SESSIONS = [
  { id: '3f6a1c2e-8b4d-4e5f-9a0b-1c2d3e4f5a6b', start: '2025-06-01T09:00:00.000Z', end: '2025-06-01T10:00:00.000Z' },
  { id: '4a7b2d3f-9c5e-4f60-8b1c-2d3e4f5a6b7c', start: '2025-06-02T14:00:00.000Z', end: '2025-06-02T14:30:00.000Z' },
];

/** A user prompt and the assistant's answer, stamped at the session's start and end. */
function transcript(workdir, { id, start, end }) {
  const envelope = { parentUuid: null, isSidechain: false, userType: 'external', cwd: workdir, sessionId: id, version: '2.1.14', gitBranch: 'main' };
  const lines = [
    { ...envelope, type: 'user', message: { role: 'user', content: 'fix the test' }, uuid: `${id.slice(0, 8)}-u1`, timestamp: start },
    {
      ...envelope,
      parentUuid: `${id.slice(0, 8)}-u1`,
      type: 'assistant',
      message: { model: 'claude-opus-4-5', id: 'msg_1', type: 'message', role: 'assistant', content: [{ type: 'text', text: 'Fixed.' }] },
      uuid: `${id.slice(0, 8)}-a1`,
      timestamp: end,
    },
  ];
  return lines.map((line) => `${JSON.stringify(line)}\n`).join('');
}

/** Both themes, each after a reload once `ready` (a locator of what the page must show) is there. */
async function shoot(page, name, ready) {
  await mkdir(ARTIFACTS, { recursive: true });
  for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
    await page.evaluate((t) => localStorage.setItem('theme', t), theme);
    await page.reload();
    await ready().waitFor();
    // The screen once the reload's loading screen is gone and the dashboard's latest sessions,
    // which arrive after its counts, are shown.
    await page.locator('#loading-screen').waitFor({ state: 'detached' });
    await page.locator('[aria-label="Loading sessions"]').waitFor({ state: 'detached' });
    // Buttons fade between their disabled and enabled colours; let them finish.
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${theme}.png`) });
  }
}

describe('dashboard, logs and upload queue', { timeout: 300_000 }, () => {
  let service;
  let app;
  let page;
  let close;

  before(async () => {
    service = await startRemoteService(['--upload-status', '500']);
    ({ app, page, close } = await openAppPage(WAIT_MS, {
      prepareHome: async (home) => {
        const { workdir } = await makeRepository(home, 'demo');
        const folder = path.join(home, '.claude', 'projects', '-work-demo');
        await mkdir(folder, { recursive: true });
        for (const session of SESSIONS) await writeFile(path.join(folder, `${session.id}.jsonl`), transcript(workdir, session));
        await writeProviderConfig(home, 'claude-code', '~/.claude', 'Transcript and Metrics');
        const account = { apiKey: 'e2e-key', serverUrl: service.url, username: 'e2e-user', name: 'E2E User', avatarUrl: null, tenantId: 'tenant-e2e', tenantName: 'E2E Tenant' };
        await writeFile(path.join(home, '.tessaroke', 'config.json'), JSON.stringify(account, null, 2), { mode: 0o600 });
      },
    }));
    await page.setViewportSize({ width: 1280, height: 900 });
    // Before any script of every load, so the tour never starts over the pages.
    await skipTour(page);
  });
  after(async () => {
    await close?.();
    await service?.stop();
  });

  const open = (route) => page.goto(new URL(route, app.origin).href);

  it('counts the sessions a historical scan recorded', async () => {
    const scanned = await ipc(page, 'scan_historical_sessions', { providerId: 'claude-code' }, app.token);
    assert.equal(scanned.status, 200, JSON.stringify(scanned.body));
    assert.equal(scanned.body.length, 2);

    await open('/');
    await page.getByLabel('Number of sessions').filter({ hasText: /^2$/ }).waitFor();
    assert.equal(await page.getByLabel('Total duration').textContent(), '1 hours 30 min');
    const providers = page.locator('[data-tour="providers-card"]');
    await providers.getByRole('img', { name: 'Provider has full synchronization enabled' }).waitFor();
    await page.locator('[data-tour="sync-status-card"]').getByText('Connected', { exact: true }).waitFor();
    await shoot(page, 'dashboard', () => providers.getByRole('img', { name: 'Provider has full synchronization enabled' }));
  });

  it('the overview lists the providers with Claude Code enabled', async () => {
    await open('/overview');
    await page.getByRole('region', { name: 'Claude Code' }).getByText('Enabled', { exact: true }).waitFor();
    await page.getByRole('region', { name: 'Claude Code' }).getByText('All projects').waitFor();
    await shoot(page, 'overview', () => page.getByRole('region', { name: 'Claude Code' }).getByText('All projects'));

    // The card's own log form reads the provider's log.
    const card = page.getByRole('region', { name: 'Claude Code' });
    await card.getByRole('button', { name: 'Logs' }).click();
    await card.getByText('✓ Scan complete: found 2 sessions').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'overview-logs.png') });
    await card.getByRole('button', { name: 'Back' }).click();
    await card.getByText('All projects').waitFor();
  });

  it('the logs page reads the provider log the scan wrote', async () => {
    await open('/logs');
    await page.getByRole('heading', { name: 'Logs' }).waitFor();
    await page.getByLabel('Log source').selectOption('claude-code');
    await page.getByText('✓ Scan complete: found 2 sessions').waitFor();
    await page.getByText(/^Showing \d+ most recent log entries$/).waitFor();
    await page.getByLabel('Number of lines').selectOption('500');
    // "Refresh" restarts the front end, which starts over on the application's own log.
    await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Refresh' }).click()]);
    await page.getByRole('heading', { name: 'Logs' }).waitFor();
    assert.equal(await page.getByLabel('Log source').inputValue(), 'app');
    assert.equal(await page.getByLabel('Number of lines').inputValue(), '100');
    await shoot(page, 'logs', () => page.getByText(/^Showing \d+ most recent log entries$/));
  });

  it('shows the failed uploads and retries one', async () => {
    await open('/upload-queue');
    const rows = page.getByRole('listitem');
    await rows.filter({ hasText: 'Failed (3/3)' }).nth(1).waitFor({ timeout: UPLOAD_FAILS_MS });
    assert.ok(service.requests.some((r) => r.path === '/api/agent-sessions/upload-v2'), 'the uploads reached the service');
    await page.getByText('Showing 2 items (2 failed, 0 pending)').waitFor();
    await shoot(page, 'upload-queue', () => page.getByText('Showing 2 items (2 failed, 0 pending)'));

    // Clearing asks first; cancelling keeps both.
    await page.getByRole('button', { name: 'Clear All Failed' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    await rows.filter({ hasText: 'Failed (3/3)' }).first().getByRole('button', { name: 'Retry upload' }).click();
    await rows.filter({ hasText: /^Pending/ }).first().waitFor();
    await page.getByText('Showing 2 items (1 failed, 1 pending)').waitFor();
  });

  it('signed out, the queue shows only the notice and the dashboard offers to sign in', async () => {
    assert.deepEqual(await ipc(page, 'logout_command', {}, app.token), { status: 200, body: null });
    await open('/upload-queue');
    await page.getByRole('link', { name: 'Go to settings to log in' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Retry All Failed' }).count(), 0);
    await shoot(page, 'upload-queue-signed-out', () => page.getByRole('link', { name: 'Go to settings to log in' }));
    await open('/');
    await page.getByRole('link', { name: 'Sign In to Sync' }).waitFor();
    await shoot(page, 'dashboard-signed-out', () => page.getByRole('link', { name: 'Sign In to Sync' }));
  });

  it('with no provider on, the dashboard offers all six', async () => {
    const config = { enabled: false, homeDirectory: '~/.claude', projectSelection: 'ALL', selectedProjects: [], lastScanned: null, syncMode: 'Nothing' };
    const saved = await ipc(page, 'save_provider_config_command', { providerId: 'claude-code', config }, app.token);
    assert.deepEqual(saved, { status: 200, body: null });
    await open('/');
    await page.getByText('Enable one of these providers to begin:').waitFor();
    assert.equal(await page.getByTitle(/^Configure /).count(), 6);
    await shoot(page, 'dashboard-no-providers', () => page.getByTitle('Configure Gemini Code'));
  });
});
