// A GitHub Copilot CLI session with per-reply output counts, a shutdown's segment totals, its
// reasoning and a compaction: the Metrics tab shows every token once.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { writeProviderConfig } from './road.mjs';
import { ipc, openAppPage, skipTour, until } from './support.mjs';

const WAIT_MS = 60_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const SESSION_ID = '3f2b9c1e-7d4a-4c1b-9e0f-2a6d8b5c4e11';
const FIXTURE = new URL('../tests/fixtures/copilot/usage.jsonl', import.meta.url).pathname;

describe('a Copilot session in the Metrics tab', { timeout: 180_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS, {
      prepareHome: async (home) => {
        workdir = path.join(home, 'src', 'app');
        await mkdir(workdir, { recursive: true });
        await mkdir(path.join(home, '.copilot', 'session-state'), { recursive: true });
        await writeProviderConfig(home, 'github-copilot', '~/.copilot');
      },
    }));
    await skipTour(page);
  });

  after(() => close?.());

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);

  it('shows the input of the shutdown totals and the output of the replies', async () => {
    await page.getByRole('heading').first().waitFor();
    assert.deepEqual(await call('start_copilot_watcher', { projects: [] }), { status: 200, body: null });
    const log = path.join(app.home, '.copilot', 'session-state', SESSION_ID, 'events.jsonl');
    await mkdir(path.dirname(log), { recursive: true });
    await writeFile(log, readFileSync(FIXTURE, 'utf8').replaceAll('@CWD@', workdir));

    await until('the metrics of the session', async () => {
      const rows = await call('execute_sql', {
        sql: "SELECT 1 FROM agent_sessions WHERE session_id = ? AND core_metrics_status = 'completed'",
        params: [SESSION_ID],
      });
      return rows.status === 200 && rows.body.length > 0;
    }, WAIT_MS);

    await page.goto(new URL(`/sessions/${SESSION_ID}`, app.origin).href);
    await page.getByRole('heading', { name: 'Session Detail' }).waitFor();
    await page.getByRole('tab', { name: 'Metrics', exact: true }).click();
    const tile = (label) => page.getByText(label, { exact: true }).locator('xpath=..');
    await tile('Total Input Tokens').getByText(/35,071/).waitFor();
    await tile('Total Output Tokens').getByText(/2,848/).waitFor();
    await tile('Compaction Events').getByText('1', { exact: true }).waitFor();

    await mkdir(ARTIFACTS, { recursive: true });
    await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
    await page.getByText('Context Management', { exact: true }).scrollIntoViewIfNeeded();
    for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await page.screenshot({ path: path.join(ARTIFACTS, `copilot-tokens-${theme.replace('tessaroke-', '')}.png`) });
    }
  });
});
