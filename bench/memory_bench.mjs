// What the idle process holds: all six providers enabled and watching over a home of about
// MEMORY_SESSIONS sessions each (default 300), and again over twice as many, once the start-up
// passes have recorded them. For each home: the resident memory (VmRSS) and its peak (VmHWM)
// from /proc, and the processor time over an idle window; then resident memory per 1,000
// sessions, as the slope between the two homes and as the plain ratio of the larger.
//
//   node bench/memory_bench.mjs <build folder>
//
// Needs <build>/tessaroke and the provider bench programs in <build>/bench. MEMORY_BIN measures
// another binary with the same bench programs; MEMORY_SECONDS sets the idle window (default
// 20); MEMORY_SCALES the multiples of MEMORY_SESSIONS to measure (default "1 2"); MEMORY_WRAP
// runs the binary under a launcher, split at spaces ("heaptrack -o /tmp/idle", say);
// MEMORY_RESTART=1 starts the binary once more in each home, where the passes find every session
// unchanged and read the latest again for their next change, and gives that start's peak too.
// Output lines are "key=value" pairs for bench/run to format.
import { readFile, readdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { startApp } from '../e2e/support.mjs';
import { PROVIDERS, cpuSeconds, runSeconds, sessionCount, settle, sixProviderHome, sleep, sql } from './process_support.mjs';

const build = path.resolve(process.argv[2] ?? 'build/release');
process.env.TESSAROKE_BIN = process.env.MEMORY_BIN ?? path.join(build, 'tessaroke');
const perProvider = Number(process.env.MEMORY_SESSIONS ?? 300);
const idleSeconds = Number(process.env.MEMORY_SECONDS ?? 20);
const scales = (process.env.MEMORY_SCALES ?? '1 2').split(' ').filter(Boolean).map(Number);
const restart = process.env.MEMORY_RESTART === '1';
const wrap = process.env.MEMORY_WRAP ? process.env.MEMORY_WRAP.split(' ').filter(Boolean) : undefined;
const START_LIMIT_MS = 600_000;

// The generators' arguments after `generate <home>` for about `n` sessions of a provider: a
// count where the generator takes one, else megabytes at the generator's mean size of a session
// (Cursor's chats and Gemini CLI's logs made 200 KB each, as a typical session is).
const generateArgs = (n) => ({
  'claude-code': ['realistic', String(n)],
  codex: [String(Math.max(1, Math.round(n * 1.8)))],
  'github-copilot': [String(Math.max(1, Math.round(n / 4.8)))],
  cursor: [String(Math.max(1, Math.round((n * 200) / 1024))), '200'],
  'gemini-code': [String(Math.max(1, Math.round((n * 200) / 1000))), '200'],
  opencode: [String(n)],
});

// The line each watcher logs once its start-up pass has recorded what it found: the five that
// catch up log it to their own log, Cursor's scan to the application log.
const startupDone = (id) =>
  id === 'cursor' ? ['app.log', /Initial scan (complete|encountered errors)/] : [`${id}.log`, /Start-up scan: |Start-up scan failed/];

async function logHas(home, [name, pattern]) {
  const text = await readFile(path.join(home, '.tessaroke', 'logs', name), 'utf8').catch(() => '');
  return pattern.test(text);
}

/** Resolves once every provider's start-up pass is logged as done, with the seconds it took. */
async function startupPasses(app, doneOf = startupDone) {
  const started = Date.now();
  for (;;) {
    const done = await Promise.all(PROVIDERS.map(([id]) => logHas(app.home, doneOf(id))));
    if (done.every(Boolean)) return (Date.now() - started) / 1000;
    if (Date.now() - started > START_LIMIT_MS) {
      const missing = PROVIDERS.filter((_, i) => !done[i]).map(([id]) => id);
      const logs = await readdir(path.join(app.home, '.tessaroke', 'logs')).catch(() => []);
      throw new Error(`start-up passes not done within ${START_LIMIT_MS / 1000} s: ${missing.join(', ')} (logs: ${logs.join(', ')})`);
    }
    await sleep(250);
  }
}

/** VmRSS and VmHWM of `pid`, in kB. */
async function memory(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? 0);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

/** The pid of the binary itself when it runs under a launcher: the deepest descendant. */
async function binaryPid(pid) {
  for (;;) {
    const children = (await readFile(`/proc/${pid}/task/${pid}/children`, 'utf8').catch(() => '')).trim();
    if (!children) return pid;
    pid = Number(children.split(' ')[0]);
  }
}

/** Starts the binary again in `home` and reports the peak of passes that find nothing changed. */
async function restartPeak(home, scale) {
  // The passes' end is read from the logs: the first start's lines must not count.
  await rm(path.join(home, '.tessaroke', 'logs'), { recursive: true, force: true });
  const app = await startApp({ home, startTimeoutMs: START_LIMIT_MS, wrap });
  try {
    const pid = await binaryPid(app.pid);
    // A pass with nothing to record ends at its count of what it found.
    const passes = await startupPasses(app, (id) => {
      const [log, pattern] = startupDone(id);
      return [log, new RegExp(`${pattern.source}|📊 Found \\d+`)];
    });
    const quiet = await settle(app, START_LIMIT_MS, pid);
    const after = await memory(pid);
    console.log(
      `restart scale=${scale} settle_seconds=${(passes + quiet.seconds).toFixed(1)} settled=${quiet.settled} rss_kb=${after.rss} hwm_kb=${after.hwm}`,
    );
  } finally {
    await app.stop();
    await rm(home, { recursive: true, force: true });
  }
}

const results = [];
for (const scale of scales) {
  const n = perProvider * scale;
  const app = await startApp({
    prepareHome: (home) => sixProviderHome(build, home, (id) => generateArgs(n)[id]),
    startTimeoutMs: START_LIMIT_MS,
    wrap,
    keepHome: restart,
  });
  try {
    const pid = await binaryPid(app.pid);
    const passes = await startupPasses(app);
    // Rows may still follow a pass's log line (Cursor's are written as its events arrive).
    const quiet = await settle(app, START_LIMIT_MS, pid);
    const sessions = await sessionCount(app);
    const byProvider = await sql(app, 'SELECT provider, COUNT(*) AS n FROM agent_sessions GROUP BY provider ORDER BY provider');
    const settled = await memory(pid);
    const cpuBefore = await cpuSeconds(pid);
    const runBefore = await runSeconds(pid);
    // For a profiler to attach to the quiet process.
    console.error(`idle window: pid ${pid}, ${idleSeconds} s`);
    await sleep(idleSeconds * 1000);
    const cpu = (await cpuSeconds(pid)) - cpuBefore;
    const run = (await runSeconds(pid)) - runBefore;
    const after = await memory(pid);
    results.push({ sessions, rss: after.rss });
    console.log(
      `memory scale=${scale} sessions=${sessions} settle_seconds=${(passes + quiet.seconds).toFixed(1)} settled=${quiet.settled} settled_rss_kb=${settled.rss} ` +
        `rss_kb=${after.rss} hwm_kb=${after.hwm} seconds=${idleSeconds} cpu_seconds=${cpu.toFixed(3)} ` +
        `percent=${((100 * cpu) / idleSeconds).toFixed(3)} run_percent=${((100 * run) / idleSeconds).toFixed(3)} ` +
        `providers=${byProvider.map((row) => `${row.provider}:${row.n}`).join(',')}`,
    );
  } finally {
    await app.stop();
  }
  if (restart) await restartPeak(app.home, scale);
}
if (results.length >= 2) {
  const [first, last] = [results[0], results.at(-1)];
  const slope = ((last.rss - first.rss) / 1024 / (last.sessions - first.sessions)) * 1000;
  const ratio = (last.rss / 1024 / last.sessions) * 1000;
  console.log(`per_thousand slope_mb=${slope.toFixed(1)} ratio_mb=${ratio.toFixed(1)} base_mb=${(first.rss / 1024 - (slope * first.sessions) / 1000).toFixed(1)}`);
}
