// The session viewer over real-shaped Claude Code transcripts recorded by the historical scan:
// header and tabs, the raw lines kept out of the page until scrolled to, the validation report,
// a metrics row, a stored phase analysis, a live line, and a hostile message that stays inert.
import assert from 'node:assert/strict';
import { appendFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { claudeTranscript } from './claude-transcript.mjs';
import { makeRepository, writeProviderConfig } from './road.mjs';
import { launchBrowser, skipTour, startApp, until } from './support.mjs';

const WAIT_MS = 30_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const BIG = '6f1d2c3b-4a59-4e68-9d7c-0b1a2c3d4e5f';
const SMALL = '7a2e3d4c-5b6a-4f79-8e8d-1c2b3d4e5f60';
const BROKEN = '8b3f4e5d-6c7b-4a8a-9f9e-2d3c4e5f6071';

/** Waits, within a bound, until an intercepted request has been recorded in `list`. */
async function filled(list) {
  const deadline = Date.now() + WAIT_MS;
  while (list.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
}

// Blank lines keep each part its own block, so the Markdown after raw HTML is read as Markdown.
const INJECTION = [
  'Please check this **carefully** before you answer:',
  '<script>window.__hit = "script"</script>',
  '<img src="x" onerror="window.__hit = \'onerror\'">',
  '<span style="position:fixed;inset:0" id="root" class="fixed">cover</span>',
  '![tracker](https://tracker.invalid/pixel.png)',
  'Read [the guide](https://example.com/guide?step=2&x=%20y) first.',
].join('\n\n');

describe('the session viewer', { timeout: 300_000 }, () => {
  let app;
  let browser;
  let page;
  let workdir;
  const outside = [];
  const opened = [];

  const call = async (cmd, args = {}) => {
    const response = await fetch(`${app.origin}/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': app.token },
      body: JSON.stringify(args),
    });
    const body = await response.json();
    assert.equal(response.status, 200, `${cmd}: ${JSON.stringify(body)}`);
    return body;
  };
  const sql = (statement, params = []) => call('execute_sql', { sql: statement, params });
  // Each picture in both themes; colour transitions are switched off so none is caught halfway.
  const shots = async (name) => {
    await mkdir(ARTIFACTS, { recursive: true });
    await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
    for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await page.screenshot({ path: path.join(ARTIFACTS, `viewer-${name}-${theme}.png`) });
    }
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'tessaroke-light'));
  };
  const open = async (sessionId) => {
    await page.goto(new URL(`/sessions/${sessionId}`, app.origin).href);
    await page.getByRole('heading', { name: 'Session Detail' }).waitFor();
  };
  const tab = (name) => page.getByRole('tab', { name, exact: true });

  before(async () => {
    app = await startApp({
      prepareHome: async (home) => {
        ({ workdir } = await makeRepository(home, 'demo'));
        await writeProviderConfig(home, 'claude-code', '~/.claude');
        const project = path.join(home, '.claude', 'projects', '-work-demo');
        await mkdir(project, { recursive: true });
        await writeFile(path.join(project, `${BIG}.jsonl`), claudeTranscript({ sessionId: BIG, cwd: workdir, lines: 5000 }));
        await writeFile(
          path.join(project, `${SMALL}.jsonl`),
          claudeTranscript({ sessionId: SMALL, cwd: workdir, lines: 30, seed: 11, extra: [INJECTION], start: Date.parse('2026-03-02T09:00:00.000Z') }),
        );
        await writeFile(path.join(project, `${BROKEN}.jsonl`), claudeTranscript({ sessionId: BROKEN, cwd: workdir, lines: 12, seed: 13 }));
      },
    });
    // The watcher's start-up pass records the sessions too: once it has, nothing it publishes
    // later can mark the metrics row below as stale.
    const log = path.join(app.home, '.tessaroke', 'logs', 'claude-code.log');
    await until('the start-up pass', async () => (await readFile(log, 'utf8').catch(() => '')).includes('Start-up scan'), 60_000);
    // Recorded before any page listens; the metrics row written below is marked done, as a stored
    // run marks it, so the page's start-up pass over pending sessions leaves it in place.
    await call('scan_historical_sessions', { providerId: 'claude-code' });
    const now = Date.now();
    await sql(
      `INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, read_write_ratio, input_clarity_score,
        error_count, error_types, fatal_errors, recovery_attempts, interruption_rate, session_length_minutes, total_interruptions,
        task_success_rate, iteration_count, process_quality_score, used_plan_mode, used_todo_tracking, exit_plan_mode_count,
        over_top_affirmations, response_latency_ms, task_completion_time_ms, total_input_tokens, total_output_tokens,
        context_length, context_window_size, context_utilization_percent, compact_event_count, avg_tokens_per_message,
        git_total_files_changed, git_lines_added, git_lines_removed, git_net_lines_changed)
       VALUES (?, ?, 'claude-code', ?, ?, 1.5, 45, 2, 'tool_failure,timeout', 0, 1, 10, 25, 1, 85, 7, 80, 1, 0, 2, 0,
        4200, 900000, 120000, 30000, 80000, 200000, 40, 0, 1500, 3, 120, 30, 90)`,
      ['m-1', BIG, now, now],
    );
    await sql("UPDATE agent_sessions SET core_metrics_status = 'completed', core_metrics_processed_at = ? WHERE session_id = ?", [now, BIG]);
    const phases = {
      phases: [
        { phaseType: 'initial_specification', startStep: 1, endStep: 4, stepCount: 4, durationMs: 95_000, timestamp: '2026-03-01T10:00:05.000Z', summary: 'The user asked for a failing parser test.' },
        { phaseType: 'execution', startStep: 5, endStep: 40, stepCount: 36, durationMs: 1_260_000, summary: 'Tests were run and the off-by-one fixed.' },
        { phaseType: 'final_completion', startStep: 41, endStep: 44, stepCount: 4, durationMs: 30_000, summary: 'All tests pass.' },
      ],
      totalPhases: 3,
      totalSteps: 44,
      sessionDurationMs: 1_385_000,
      pattern: 'specification → execution → completion',
    };
    const metadata = {
      'quality-assessment': { improvements: ['Name the failing test up front'], strengths: ['Small, verified steps'] },
      'intent-extraction': { taskType: 'bug_fix', primaryGoal: 'Fix the parser', technologies: ['TypeScript', 'Vitest'] },
    };
    await sql(
      'UPDATE agent_sessions SET ai_model_summary = ?, ai_model_quality_score = ?, ai_model_metadata = ?, ai_model_phase_analysis = ? WHERE session_id = ?',
      ['Fixed an off-by-one in parseLine and added a test.', 82, JSON.stringify(metadata), JSON.stringify(phases), BIG],
    );

    browser = await launchBrowser();
    page = await browser.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (e) => console.log('[pageerror]', e.message));
    await page.setViewportSize({ width: 1280, height: 900 });
    // Nothing may leave the app; the shell's open is answered here and recorded.
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin === app.origin) return route.continue();
      outside.push(url.href);
      return route.abort();
    });
    await page.route(`${app.origin}/ipc/${encodeURIComponent('plugin:shell|open')}`, (route) => {
      opened.push(JSON.parse(route.request().postData() ?? '{}').path);
      return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    await page.goto(app.url);
    await skipTour(page);
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await app?.stop();
  });

  it('opens a long session with its header, its message count and its tabs', async () => {
    await open(BIG);
    await page.getByText(/^\d+ msg$/).waitFor();
    await page.getByText('Fixed an off-by-one in parseLine and added a test.').first().waitFor();
    await page.getByText('Working directory:').waitFor();
    const tabs = await page.getByRole('tab').evaluateAll((all) => all.map((t) => t.getAttribute('aria-label')));
    assert.deepEqual(tabs, ['Transcript', 'Timeline', 'Metrics', 'Context', 'Raw JSONL']);
    await page.waitForFunction(() => !document.body.innerText.includes('Loading markdown...'));
    await shots('transcript');
    // Narrow windows keep the tab icons and the short process label.
    await page.setViewportSize({ width: 600, height: 900 });
    await page.getByText('Processed ✓', { exact: true }).waitFor();
    await shots('narrow');
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  it('the raw tab holds a few dozen of the thousands of lines, and scrolls the rest in', async () => {
    await tab('Raw JSONL').click();
    await page.getByText('Raw JSONL File Content').waitFor();
    await page.getByText('Validation', { exact: true }).waitFor();
    const box = page.getByTestId('raw-jsonl');
    const drawn = () => box.locator(':scope > div > div').count();
    assert.ok((await drawn()) <= 80, `only lines near the view are drawn, not ${await drawn()}`);
    const height = await box.evaluate((el) => el.getBoundingClientRect().height);
    assert.ok(height <= 800, `the box is at most 800 pixels high, not ${height}`);
    await box.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction(
      (id) => [...document.querySelectorAll('[data-testid="raw-jsonl"] > div > div')].some((row) => row.textContent.includes(`"sessionId":"${id}"`)),
      BIG,
    );
    assert.ok((await drawn()) <= 80);
    await shots('raw');
  });

  it('a metrics row fills the Metrics tab, and the stored analysis the Timeline tab', async () => {
    await tab('Metrics').click();
    await page.getByText('Usage Efficiency').waitFor();
    await page.getByText('Quality Score', { exact: true }).waitFor();
    await page.getByText('82%').waitFor();
    await page.getByText('tool failure').waitFor();
    await shots('metrics');
    await page.getByText('Code Changes').scrollIntoViewIfNeeded();
    await shots('metrics-panels');
    await tab('Timeline').click();
    await page.getByText('Session Flow').waitFor();
    await page.getByText('Final Completion').waitFor();
    await page.getByText('Steps: 5-40 (36 messages)').waitFor();
    await shots('timeline');
  });

  it('a bad line in the canonical file reads "1 Error"', async () => {
    const [row] = await sql('SELECT file_path FROM agent_sessions WHERE session_id = ?', [BROKEN]);
    await appendFile(row.file_path, '{"type":"user","message":\n');
    await open(BROKEN);
    await tab('Raw JSONL').click();
    await page.getByText('1 Error', { exact: true }).waitFor();
    await page.getByText('Errors (1)').waitFor();
    assert.match(await page.getByRole('tab', { name: 'Raw JSONL' }).getAttribute('title'), /Validation Errors/);
    await shots('raw-error');
  });

  it('a hostile message runs no script, fetches nothing outside and its link reaches the shell unchanged', async () => {
    await open(SMALL);
    const link = page.getByRole('link', { name: 'the guide' });
    await link.waitFor();
    await page.getByText('[tracker]').first().waitFor();
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.equal(await page.locator('[style*="position:fixed"], [style*="position: fixed"]').count(), 0);
    await link.click();
    await filled(opened);
    assert.deepEqual(opened, ['https://example.com/guide?step=2&x=%20y']);
    assert.equal(new URL(page.url()).pathname, `/sessions/${SMALL}`);
    assert.deepEqual(outside, []);
    await shots('injection');
  });

  it('the working folder opens through the back end with its own path', async () => {
    const asked = [];
    await page.route(`${app.origin}/ipc/open_folder_in_os`, (route) => {
      asked.push(JSON.parse(route.request().postData() ?? '{}').path);
      return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    await open(SMALL);
    await page.getByTitle('Click to open in OS').click();
    await filled(asked);
    assert.deepEqual(asked, [workdir]);
    await page.unroute(`${app.origin}/ipc/open_folder_in_os`);
  });

  it('a line appended while the watcher runs reaches the open viewer', async () => {
    await open(SMALL);
    const count = async () => Number((await page.getByText(/^\d+ msg$/).textContent()).split(' ')[0]);
    // The count is read once the transcript is in: while it loads the header says "0 msg".
    await page.locator('[data-message-id]').first().waitFor();
    const before = await count();
    await call('start_claude_watcher', { projects: [] });
    const line = {
      parentUuid: null, isSidechain: false, userType: 'external', cwd: workdir, sessionId: SMALL, version: '2.1.70', gitBranch: 'main',
      type: 'user', message: { role: 'user', content: 'One more thing: update the changelog.' },
      uuid: '9e8d7c6b-5a49-4838-a727-161514131211', timestamp: '2026-03-02T09:30:00.000Z',
    };
    await appendFile(path.join(app.home, '.claude', 'projects', '-work-demo', `${SMALL}.jsonl`), `${JSON.stringify(line)}\n`);
    await page.getByText(`${before + 1} msg`, { exact: true }).waitFor();
    await page.getByText('LIVE', { exact: true }).waitFor();
    await call('stop_claude_watcher');
  });
});
