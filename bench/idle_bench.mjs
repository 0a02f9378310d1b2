// What a quiet application costs: the process with all six providers enabled over a home of
// hundreds of sessions once its start-up scans are done, and the session list's page in
// Chromium while nothing changes, over 10,000 sessions and over 3. Before the quiet list of
// 10,000, the page works through their metrics backlog (a first import), measured as well.
//
//   node bench/idle_bench.mjs <build folder>
//
// Needs <build>/tessaroke and the provider bench programs in <build>/bench. IDLE_MB sets every
// provider's generated home size (default: the sizes below), IDLE_SECONDS the process window
// (default 30); IDLE_PAGES=0 leaves the pages out, IDLE_PROCESS=0 the process; BACKLOG_LIMIT_SECONDS
// bounds the backlog's measure (default 900: a slow page is measured on what it did by then);
// IDLE_TRACE=<file> records a trace of the page through the backlog there and prints what each
// task over 100 ms was made of on standard error.
// Output lines are "key=value" pairs for bench/run to format.
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { claudeTranscript } from '../e2e/claude-transcript.mjs';
import { writeProviderConfig } from '../e2e/road.mjs';
import { launchBrowser, skipTour, startApp } from '../e2e/support.mjs';
import { longTasks, TRACE_CATEGORIES } from './trace_tasks.mjs';
import { PROVIDERS, cpuOver, cpuSeconds, runSeconds, sessionCount, settle, sixProviderHome, sleep, sql } from './process_support.mjs';

const build = path.resolve(process.argv[2] ?? 'build/release');
// IDLE_BIN measures another binary (an older build, say) with the same bench programs.
process.env.TESSAROKE_BIN = process.env.IDLE_BIN ?? path.join(build, 'tessaroke');
const processSeconds = Number(process.env.IDLE_SECONDS ?? 30);
const PAGE_SECONDS = 10;
const SETTLE_LIMIT_MS = 120_000;

// Each home's size in MB, chosen so that together they hold some hundreds of sessions (the
// generators write a few large sessions for some providers and many small ones for others).
const MEGABYTES = { 'claude-code': 40, codex: 40, 'github-copilot': 30, cursor: 40, 'gemini-code': 40, opencode: 20 };

/** The historical scan of one provider, as the provider screen starts it. */
async function scan(app, providerId) {
  const response = await fetch(new URL('/ipc/scan_historical_sessions', app.origin), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': app.token },
    body: JSON.stringify({ providerId }),
  });
  if (response.status !== 200) throw new Error(`the ${providerId} scan answered ${response.status}: ${await response.text()}`);
}

/** `count` small Claude Code sessions (a few lines each) in one project of `home`. */
async function claudeHome(home, count) {
  const workdir = path.join(home, 'work', 'quiet');
  await mkdir(workdir, { recursive: true });
  const folder = path.join(home, '.claude', 'projects', workdir.replaceAll('/', '-'));
  await mkdir(folder, { recursive: true });
  for (let i = 0; i < count; i += 1) {
    const sessionId = `0000${String(i).padStart(4, '0')}-${String(Math.floor(i / 10_000)).padStart(4, '0')}-4e7d-8c6b-2a9f8e7d6c5b`;
    const text = claudeTranscript({ sessionId, cwd: workdir, lines: 4, seed: i + 1, start: Date.UTC(2026, 0, 1) + i * 60_000 });
    await writeFile(path.join(folder, `${sessionId}.jsonl`), text);
  }
  await writeProviderConfig(home, 'claude-code', '~/.claude');
}

/** A page of the app's session list, the tour dismissed, with its first card shown. */
async function openList(app, browser, init) {
  const page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.setViewportSize({ width: 1280, height: 900 });
  if (init) await page.addInitScript(init);
  await page.goto(app.url);
  await skipTour(page);
  await page.goto(new URL('/sessions', app.origin).href);
  await page.locator('article[data-session-id]').first().waitFor();
  return page;
}

/**
 * The session list `page` left alone for 10 s: the renderer's processor time, the page's task
 * and script time, its layouts and style recalculations, and the process's time in that
 * window; `label` tells the runs apart.
 */
async function measureQuiet(app, browser, page, sessions, label) {
  // Past the first render, the data's arrival and the cards' transitions.
  await sleep(3000);
  const cdp = await page.context().newCDPSession(page);
  const browserCdp = await browser.newBrowserCDPSession();
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const renderers = async () => {
    const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
    return processInfo.filter((info) => info.type === 'renderer').reduce((sum, info) => sum + info.cpuTime, 0);
  };
  const before = await metrics();
  const rendererBefore = await renderers();
  const serverBefore = await cpuSeconds(app.pid);
  await sleep(PAGE_SECONDS * 1000);
  const after = await metrics();
  const renderer = (await renderers()) - rendererBefore;
  const server = (await cpuSeconds(app.pid)) - serverBefore;
  const delta = (name) => (after[name] ?? 0) - (before[name] ?? 0);
  const cards = await page.locator('article[data-session-id]').count();
  console.log(
    `page ${label} sessions=${sessions} cards=${cards} seconds=${PAGE_SECONDS} renderer_cpu_ms=${(renderer * 1000).toFixed(1)} ` +
      `task_ms=${(delta('TaskDuration') * 1000).toFixed(1)} script_ms=${(delta('ScriptDuration') * 1000).toFixed(1)} ` +
      `layouts=${delta('LayoutCount')} style_recalcs=${delta('RecalcStyleCount')} server_cpu_ms=${(server * 1000).toFixed(1)}`,
  );
  await cdp.detach();
  await browserCdp.detach();
}

/** A fresh page of the session list, left alone. */
async function quietList(app, browser, sessions, label) {
  const page = await openList(app, browser);
  await measureQuiet(app, browser, page, sessions, label);
  await page.close();
}

// Runs in the page before its scripts: every long task, and the main area's scroll events, on the page's clock.
function watchTasks() {
  const state = { tasks: [], scrolls: [] };
  window.__backlogBench = state;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) state.tasks.push(entry.duration);
  }).observe({ type: 'longtask', buffered: true });
  document.addEventListener('scroll', () => state.scrolls.push(performance.now()), { passive: true, capture: true });
}

const pendingCount = async (app) =>
  (await sql(app, "SELECT COUNT(*) AS n FROM agent_sessions WHERE core_metrics_status IS NULL OR core_metrics_status = 'pending'"))[0].n;

/** The delay until the page answers a wheel over the list with a scroll event, or -1. */
async function wheelDelay(page) {
  const { seen, sentAt } = await page.evaluate(() => ({ seen: window.__backlogBench.scrolls.length, sentAt: performance.now() }));
  await page.mouse.move(640, 500);
  // Down: the filters between two wheels bring the list back to its top.
  await page.mouse.wheel(0, 800);
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    const at = await page.evaluate((n) => window.__backlogBench.scrolls[n] ?? null, seen);
    if (at !== null) return at - sentAt;
    await sleep(10);
  }
  return -1;
}

/** Milliseconds from choosing a date filter until the list shows what it selects. */
async function filterDelay(page, option, shown) {
  const start = Date.now();
  await page.getByLabel('Date filter').selectOption(option);
  await shown.waitFor();
  return Date.now() - start;
}

/**
 * The metrics backlog of a first import, as the page works through it: from opening the page
 * until no session waits for metrics (or BACKLOG_LIMIT_SECONDS pass), its sessions per second,
 * the page's longest task meanwhile, and how late it answers a scroll and a filter of the list;
 * then, when it is done, that page left alone.
 */
async function backlog(app, browser, sessions) {
  const limitMs = Number(process.env.BACKLOG_LIMIT_SECONDS ?? 900) * 1000;
  const before = await pendingCount(app);
  const started = Date.now();
  const page = await openList(app, browser, watchTasks);
  const browserCdp = await browser.newBrowserCDPSession();
  const renderers = async () => {
    const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
    return processInfo.filter((info) => info.type === 'renderer').reduce((sum, info) => sum + info.cpuTime, 0);
  };
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration')?.value ?? 0;
  const trace = process.env.IDLE_TRACE ? await startTrace(cdp) : null;
  const rendererBefore = await renderers();
  const tasksBefore = await taskSeconds();
  const measuredFrom = Date.now();
  const scrolls = [];
  const filters = [];
  let left = before;
  while (left > 0 && Date.now() - started < limitMs) {
    scrolls.push(await wheelDelay(page));
    filters.push(await filterDelay(page, 'today', page.getByText('No sessions match the filters')));
    filters.push(await filterDelay(page, 'all', page.locator('article[data-session-id]').first()));
    await sleep(1000);
    left = await pendingCount(app);
  }
  const seconds = (Date.now() - started) / 1000;
  const renderer = (await renderers()) - rendererBefore;
  const mainBusy = (await taskSeconds()) - tasksBefore;
  const window = (Date.now() - measuredFrom) / 1000;
  const tasks = await page.evaluate(() => window.__backlogBench.tasks);
  if (trace) await trace.end(process.env.IDLE_TRACE);
  const done = before - left;
  const max = (values) => Math.max(0, ...values);
  console.log(
    `backlog sessions=${sessions} pending=${before} done=${done} seconds=${seconds.toFixed(1)} per_second=${(done / seconds).toFixed(1)} ` +
      `finished=${left === 0} longest_task_ms=${max(tasks).toFixed(0)} long_tasks=${tasks.length} ` +
      `tasks_over_200_ms=${tasks.filter((ms) => ms > 200).length} ` +
      `main_busy_percent=${((100 * mainBusy) / window).toFixed(0)} renderer_cpu_percent=${((100 * renderer) / window).toFixed(0)} scroll_max_ms=${max(scrolls).toFixed(0)} ` +
      `filter_max_ms=${max(filters).toFixed(0)}`,
  );
  await cdp.detach();
  await browserCdp.detach();
  // The same page once its backlog is done: what is left running there.
  if (left === 0) await measureQuiet(app, browser, page, sessions, 'state=after-backlog');
  await page.close();
}

/** Traces the page from now; `end(file)` writes the trace there and its long tasks to standard error. */
async function startTrace(cdp) {
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  await cdp.send('Tracing.start', { categories: TRACE_CATEGORIES, transferMode: 'ReportEvents' });
  return {
    async end(file) {
      const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
      await cdp.send('Tracing.end');
      await complete;
      // A long trace can be more than one string holds: the summary below needs none.
      await writeFile(file, JSON.stringify({ traceEvents: events })).catch((error) => console.error(`trace not written: ${error}`));
      for (const task of longTasks(events, 100)) console.error(JSON.stringify(task, null, 1));
    },
  };
}

/** Starts the app on a prepared home, runs `measure(app)`, and stops it whatever happens. */
async function withApp(prepareHome, measure) {
  const app = await startApp({ prepareHome, startTimeoutMs: SETTLE_LIMIT_MS });
  try {
    return await measure(app);
  } finally {
    await app.stop();
  }
}

if (process.env.IDLE_PROCESS !== '0') await withApp((home) => sixProviderHome(build, home, (id) => [String(process.env.IDLE_MB ?? MEGABYTES[id])]), async (app) => {
  for (const [id] of PROVIDERS) await scan(app, id);
  const { seconds, settled } = await settle(app, SETTLE_LIMIT_MS);
  const sessions = await sessionCount(app);
  // For a profiler to attach to the quiet process (strace -c -f -p, perf record -p).
  console.error(`idle window: pid ${app.pid}, ${processSeconds} s`);
  const runBefore = await runSeconds(app.pid);
  const used = await cpuOver(app.pid, processSeconds * 1000);
  const run = (await runSeconds(app.pid)) - runBefore;
  console.log(
    `process sessions=${sessions} providers=${PROVIDERS.length} settle_seconds=${seconds.toFixed(1)} settled=${settled} ` +
      `seconds=${processSeconds} cpu_seconds=${used.toFixed(3)} percent=${((100 * used) / processSeconds).toFixed(3)} ` +
      `run_seconds=${run.toFixed(3)} run_percent=${((100 * run) / processSeconds).toFixed(3)}`,
  );
});

const browser = process.env.IDLE_PAGES === '0' ? null : await launchBrowser();
try {
  for (const count of browser ? [10_000, 3] : []) {
    await withApp(
      (home) => claudeHome(home, count),
      async (app) => {
        await scan(app, 'claude-code');
        await settle(app, SETTLE_LIMIT_MS);
        const sessions = await sessionCount(app);
        // A page that opens on sessions without metrics works through them.
        await backlog(app, browser, sessions);
        // Nothing changes once every session has had its turn (one left at the limit is marked
        // as a failed run would leave it, without a metrics row the list would warn about).
        await sql(app, "UPDATE agent_sessions SET core_metrics_status = 'failed' WHERE core_metrics_status IS NULL OR core_metrics_status = 'pending'");
        await quietList(app, browser, sessions, 'state=quiet');
      },
    );
  }
} finally {
  await browser?.close();
}
