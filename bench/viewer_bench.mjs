// The session viewer in a headless Chromium against the release binary in browser mode: for a
// generated Claude Code session of each size (20 and 100 MB unless VIEWER_MB says otherwise),
// the scan records it, the session is clicked in the list, and the page measures the time from
// the click to the first transcript item on screen and to the token chart, the longest
// main-thread task while it loads, how late a wheel scroll is answered during and after the
// load, the time and longest task of going back to the Transcript tab from another tab, and the
// script heap and document nodes at the end. One line per size, key=value, for bench/run.
import { stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { writeLongTranscript } from '../e2e/long-transcript.mjs';
import { makeRepository, writeProviderConfig } from '../e2e/road.mjs';
import { ipc, launchBrowser, shotBothThemes, skipTour, startApp } from '../e2e/support.mjs';

const SESSION_ID = '5b1d0c8e-7a3f-4e2d-9c6b-0a1b2c3d4e5f';
const DB = 'sqlite:tessaroke.db';
// Files read in the session are this many lines long: tool results are most of a real session.
const FILE_LINES = 80;
const SAMPLE_LINES = 2_000;
const LOAD_LIMIT_MS = 240_000;
// The load is over once the chart is drawn and no long task came for this long.
const SETTLED_MS = 2_000;

process.env.TESSAROKE_BIN ??= path.resolve(import.meta.dirname, '..', 'build', 'release', 'tessaroke');

/** Lines of the generator that make about `megabytes` MB, from the size of a sample. */
async function linesFor(dir, megabytes) {
  const sample = path.join(dir, 'sample.jsonl');
  await writeLongTranscript(sample, { sessionId: SESSION_ID, cwd: dir, lines: SAMPLE_LINES, fileLines: FILE_LINES });
  const { size } = await stat(sample);
  return Math.round((megabytes * 1048576 * SAMPLE_LINES) / size);
}

// Runs in the page before the click: watches long tasks, the first item in view, the chart and
// the main area's scroll events, all on the page's clock.
function watch() {
  const state = { tasks: [], click: null, firstItem: null, chart: null, scrolls: [] };
  window.__viewerBench = state;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) state.tasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: 'longtask', buffered: false });
  document.addEventListener('click', (event) => (state.click ??= event.timeStamp), { capture: true });
  const main = document.querySelector('main');
  main?.addEventListener('scroll', () => state.scrolls.push(performance.now()), { passive: true });
  const visible = (element) => {
    if (!element || !main) return false;
    const box = element.getBoundingClientRect();
    const view = main.getBoundingClientRect();
    return box.height > 0 && box.bottom > view.top && box.top < view.bottom;
  };
  const frame = () => {
    const now = performance.now();
    if (state.click !== null) {
      if (state.firstItem === null && visible(document.querySelector('[data-message-id]'))) state.firstItem = now;
      if (state.chart === null && document.querySelector('[data-bar]')) state.chart = now;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

const read = (page) => page.evaluate(() => ({ ...window.__viewerBench, now: performance.now() }));
const longest = (tasks, from) => Math.max(0, ...tasks.filter((t) => t.start + t.duration >= from).map((t) => t.duration));

/** Waits until `done(state)` holds, then until no long task came for SETTLED_MS; the last state. */
async function settle(page, done) {
  const deadline = Date.now() + LOAD_LIMIT_MS;
  for (;;) {
    const state = await read(page);
    const lastTask = Math.max(0, ...state.tasks.map((t) => t.start + t.duration));
    if (done(state) && state.now - lastTask > SETTLED_MS) return state;
    if (Date.now() > deadline) return state;
    await page.waitForTimeout(200);
  }
}

/** Waits until the session's metrics row is stored (or the load limit passes). */
async function metricsRecorded(page, token) {
  const query = { db: DB, query: 'SELECT 1 FROM session_metrics WHERE session_id = $1', values: [SESSION_ID] };
  const deadline = Date.now() + LOAD_LIMIT_MS;
  while (Date.now() < deadline) {
    // A page busy computing answers late: a timed-out ask is asked again.
    const rows = await ipc(page, 'plugin:sql|load', { db: DB }, token)
      .then(() => ipc(page, 'plugin:sql|select', query, token))
      .catch(() => null);
    if (rows?.status === 200 && rows.body.length > 0) return;
    await page.waitForTimeout(500);
  }
}

/** Sends a wheel over the main area; the delay until the page's scroll event answers it, or null. */
async function wheelDelay(page) {
  const box = await page.locator('main').boundingBox();
  const sentAt = await page.evaluate(() => performance.now());
  const seen = (await read(page)).scrolls.length;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 600);
  const deadline = Date.now() + LOAD_LIMIT_MS;
  for (;;) {
    const state = await read(page);
    if (state.scrolls.length > seen) return state.scrolls[seen] - sentAt;
    if (Date.now() > deadline) return null;
    await page.waitForTimeout(20);
  }
}

async function measure(megabytes) {
  let browser;
  const app = await startApp();
  try {
    const { workdir } = await makeRepository(app.home, 'demo');
    const lines = await linesFor(app.home, megabytes);
    const file = path.join(app.home, '.claude', 'projects', '-work-demo', `${SESSION_ID}.jsonl`);
    await writeLongTranscript(file, { sessionId: SESSION_ID, cwd: workdir, lines, fileLines: FILE_LINES });
    const { size } = await stat(file);

    browser = await launchBrowser();
    const page = await browser.newPage();
    page.setDefaultTimeout(LOAD_LIMIT_MS);
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(app.url);
    await skipTour(page);
    await page.reload();
    await writeProviderConfig(app.home, 'claude-code', '~/.claude');
    const scanned = await ipc(page, 'scan_historical_sessions', { providerId: 'claude-code' }, app.token);
    if (scanned.status !== 200) throw new Error(`the scan failed: ${JSON.stringify(scanned.body)}`);
    await ipc(page, 'plugin:event|emit', { event: 'navigate', payload: '/sessions' }, app.token);
    const card = page.locator(`article[data-session-id="${SESSION_ID}"]`);
    await card.waitFor();
    // The click waits for a quiet page: the page computes the new session's metrics a while after
    // the scan, and their cost is not the viewer's.
    await page.evaluate(watch);
    await metricsRecorded(page, app.token);
    await settle(page, () => true);
    await page.evaluate(() => (window.__viewerBench.tasks = []));
    // VIEWER_PROFILE=<file> keeps a CPU profile of the page from the click to the settled load.
    const profiler = process.env.VIEWER_PROFILE ? await page.context().newCDPSession(page) : null;
    if (profiler) {
      await profiler.send('Profiler.enable');
      await profiler.send('Profiler.start');
    }
    if (process.env.VIEWER_TRACE) await browser.startTracing(page, { path: process.env.VIEWER_TRACE, categories: ['devtools.timeline', 'v8.execute', 'disabled-by-default-devtools.timeline'] });
    await card.click();
    await page.waitForFunction(() => window.__viewerBench.firstItem !== null, null, { polling: 50 });
    const during = await wheelDelay(page);
    const loaded = await settle(page, (state) => state.chart !== null);
    const after = await wheelDelay(page);
    if (process.env.VIEWER_TRACE) await browser.stopTracing();
    if (profiler) {
      const { profile } = await profiler.send('Profiler.stop');
      await writeFile(process.env.VIEWER_PROFILE, JSON.stringify(profile));
    }

    // Away to another tab and back: the chart and list are drawn again from what is held.
    await page.getByRole('tab', { name: 'Metrics' }).click();
    await page.waitForTimeout(1_000);
    const back = await read(page);
    // VIEWER_PROFILE_BACK=<file> keeps a CPU profile of the return to the Transcript tab.
    const backProfiler = process.env.VIEWER_PROFILE_BACK ? await page.context().newCDPSession(page) : null;
    if (backProfiler) {
      await backProfiler.send('Profiler.enable');
      await backProfiler.send('Profiler.start');
    }
    if (process.env.VIEWER_TRACE_BACK) await browser.startTracing(page, { path: process.env.VIEWER_TRACE_BACK, categories: ['devtools.timeline', 'v8.execute', 'disabled-by-default-devtools.timeline'] });
    await page.getByRole('tab', { name: 'Transcript' }).click();
    await page.locator('[data-message-id]').first().waitFor();
    const returned = await page.evaluate(() => performance.now());
    const backState = await settle(page, () => true);
    if (process.env.VIEWER_TRACE_BACK) await browser.stopTracing();
    if (backProfiler) {
      const { profile } = await backProfiler.send('Profiler.stop');
      await writeFile(process.env.VIEWER_PROFILE_BACK, JSON.stringify(profile));
    }

    // The loaded viewer as a user sees it, in both themes (e2e/artifacts/viewer-<size>mb-*.png).
    await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
    await shotBothThemes(page, `viewer-${megabytes}mb`);

    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize: heap } = await cdp.send('Runtime.getHeapUsage');
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);

    const click = loaded.click;
    const figures = {
      megabytes,
      bytes: size,
      first_item_ms: loaded.firstItem - click,
      chart_ms: loaded.chart === null ? -1 : loaded.chart - click,
      longest_task_ms: longest(loaded.tasks, click),
      scroll_during_ms: during ?? -1,
      scroll_after_ms: after ?? -1,
      back_ms: returned - back.now,
      back_longest_task_ms: longest(backState.tasks, back.now),
      heap_mb: heap / 1048576,
      dom_nodes: nodes,
    };
    return Object.entries(figures)
      .map(([key, value]) => `${key}=${Number.isInteger(value) ? value : value.toFixed(1)}`)
      .join(' ');
  } finally {
    await browser?.close().catch(() => {});
    await app.stop();
  }
}

const sizes = (process.env.VIEWER_MB ?? '20 100').split(/\s+/).filter(Boolean).map(Number);
for (const megabytes of sizes) console.log(await measure(megabytes));
