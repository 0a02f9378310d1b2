// What the process benches share: the six providers' generators and configuration, the
// process's processor time as /proc counts it, and statements against its database.
import { execFileSync } from 'node:child_process';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { writeProviderConfig } from '../e2e/road.mjs';

const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// Each provider's id, the home folder its configuration names and the bench program that
// generates a home for it.
export const PROVIDERS = [
  ['claude-code', '~/.claude', 'tessaroke_bench'],
  ['codex', '~/.codex', 'tessaroke_codex_bench'],
  ['github-copilot', '~/.copilot', 'tessaroke_copilot_bench'],
  // Spelled out: the default text "~/.cursor" means wherever the tool keeps its files, which
  // the test home's configuration folder moves.
  ['cursor', '{home}/.cursor', 'tessaroke_cursor_bench'],
  ['gemini-code', '~/.gemini', 'tessaroke_gemini_bench'],
  ['opencode', '~/.local/share/opencode', 'tessaroke_opencode_bench'],
];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * A home with every provider's generated data in it and every provider enabled on it;
 * `generateArgs(id)` gives the arguments after `generate <home>` for each provider.
 */
export async function sixProviderHome(build, home, generateArgs) {
  for (const [id, folder, program] of PROVIDERS) {
    execFileSync(path.join(build, 'bench', program), ['generate', home, ...generateArgs(id)], { stdio: ['ignore', 'ignore', 'inherit'] });
    await writeProviderConfig(home, id, folder.replace('{home}', home));
  }
}

/** User and system processor seconds of every thread of `pid` so far. */
export async function cpuSeconds(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold spaces: the fields are counted after its closing parenthesis.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

/**
 * The scheduler's own count of seconds on a processor, summed over the threads of `pid` alive
 * now. Exact where the clock-tick count above is sampled: a thread that wakes for a moment every
 * 100 ms is charged a whole tick whenever the tick lands on it.
 */
export async function runSeconds(pid) {
  let total = 0;
  for (const task of await readdir(`/proc/${pid}/task`)) {
    const line = await readFile(`/proc/${pid}/task/${task}/schedstat`, 'utf8').catch(() => '0');
    total += Number(line.split(' ')[0]) / 1e9;
  }
  return total;
}

/** Processor seconds `pid` used over the next `ms` milliseconds. */
export async function cpuOver(pid, ms) {
  const before = await cpuSeconds(pid);
  await sleep(ms);
  return (await cpuSeconds(pid)) - before;
}

export async function sql(app, statement) {
  const response = await fetch(new URL('/ipc/execute_sql', app.origin), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': app.token },
    body: JSON.stringify({ sql: statement, params: [] }),
  });
  if (response.status !== 200) throw new Error(`execute_sql answered ${response.status}: ${await response.text()}`);
  return response.json();
}

export const sessionCount = async (app) => (await sql(app, 'SELECT COUNT(*) AS n FROM agent_sessions'))[0].n;

/**
 * Waits until the process's work is done: some sessions are recorded, their count stops growing
 * and a 3 s window uses less than a tenth of a core, for at most `limitMs`. Resolves with the
 * seconds it took and whether it settled.
 */
export async function settle(app, limitMs, pid = app.pid) {
  const started = Date.now();
  let last = -1;
  while (Date.now() - started < limitMs) {
    const used = await cpuOver(pid, 3000);
    const count = await sessionCount(app);
    if (count > 0 && count === last && used < 0.3) return { seconds: (Date.now() - started) / 1000, settled: true };
    last = count;
  }
  return { seconds: limitMs / 1000, settled: false };
}
