#!/usr/bin/env node
// Turns what one tool wrote into fixtures: copies the named files from the throwaway HOME
// into the fixture folder with neutral paths, and writes expected.json from the server's
// reply log and the recorder's map of runs to sessions.
//
//   node collect.mjs neutralise HOME FILE...      rewrites the files in place
//   node collect.mjs trim TYPE,TYPE FILE...        shortens long strings in those records
//   node collect.mjs expected OPTIONS.json        writes expected.json (see record-fixtures)

import fs from 'node:fs';

const NEUTRAL_HOME = '/home/user';

// Claude Code names a project folder after its path with every character that is not a
// letter or digit made "-".
const slug = (p) => p.replace(/[^a-zA-Z0-9]/g, '-');

function neutralise(home, files) {
  const realHome = fs.realpathSync(home);
  const pairs = [];
  for (const h of new Set([home, realHome])) {
    pairs.push([h, NEUTRAL_HOME], [slug(h), slug(NEUTRAL_HOME)], [JSON.stringify(h).slice(1, -1).replaceAll('/', '\\/'), NEUTRAL_HOME.replaceAll('/', '\\/')]);
  }
  // Longest first, so a path is not cut by a shorter one it contains.
  pairs.sort((a, b) => b[0].length - a[0].length);
  for (const f of files) {
    let text = fs.readFileSync(f, 'utf8');
    for (const [from, to] of pairs) text = text.replaceAll(from, to);
    fs.writeFileSync(f, text);
  }
}

function sums(replies) {
  const s = { replies: 0, input: 0, output: 0, cache_read: 0, cache_write: 0, reasoning: 0, failed_requests: 0 };
  for (const r of replies) {
    if (r.status !== 200) {
      s.failed_requests += 1;
      continue;
    }
    s.replies += 1;
    for (const k of ['input', 'output', 'cache_read', 'cache_write', 'reasoning']) s[k] += r.usage[k];
  }
  return s;
}

// Replies to the tool's side requests (no scenario or no tools offered: titles, checks) are
// summed apart as side_requests of the run's session: some tools count them in the session.
// options: {tool, package, version, api, convention, log, map, out}; map lines are
// "RUN<TAB>SESSION<TAB>WHO" where WHO is "main" (the run's own replies), "child" (the
// replies of a sub-agent that has a session of its own) or "main+child" (both in one session).
function expected(options) {
  let replies = fs
    .readFileSync(options.log, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((r) => r.run?.startsWith(`${options.tool}/`) && r.api);
  const side = replies.filter((r) => r.kind === 'aux');
  replies = replies.filter((r) => r.kind === 'main');
  const sessions = {};
  const claimed = new Set();
  for (const line of fs.readFileSync(options.map, 'utf8').split('\n').filter(Boolean)) {
    const [run, session, who] = line.split('\t');
    const full = `${options.tool}/${run}`;
    const mine = replies.filter((r) => r.run === full && (who === 'main+child' || (who === 'child') === (r.scenario === 'child')));
    mine.forEach((r) => claimed.add(r));
    const entry = (sessions[session] ??= { runs: [], scenarios: [], entries: [], side: [] });
    entry.runs.push(run);
    // The tool's own side requests (a title, a check) made while this run went on.
    if (who !== 'child') entry.side.push(...side.filter((r) => r.run === full));
    entry.entries.push(...mine);
    if (who === 'main+child' && mine.some((r) => r.scenario === 'child')) entry.subagent_in_session = sums(mine.filter((r) => r.scenario === 'child'));
  }
  const out = {
    tool: options.tool,
    package: options.package,
    version: options.version,
    api: options.api,
    usage_convention: options.convention,
    sessions: {},
  };
  for (const [id, e] of Object.entries(sessions)) {
    const labels = [...new Set(e.entries.map((r) => r.label).filter(Boolean))];
    out.sessions[id] = { runs: e.runs, scenarios: labels, ...sums(e.entries), ...(e.subagent_in_session ? { subagent_in_session: e.subagent_in_session } : {}), ...(e.side.length ? { side_requests: sums(e.side) } : {}) };
  }
  const unclaimed = replies.filter((r) => !claimed.has(r));
  if (unclaimed.length) out.unassigned_replies = sums(unclaimed);
  fs.writeFileSync(options.out, JSON.stringify(out, null, 2) + '\n');
}

// Shortens long strings in JSON Lines records of the given types (bulky copies of what the tool
// sent, e.g. its tool list), keeping every record valid JSON and every other line as written.
function trim(types, files, limit = 600) {
  const wanted = new Set(types.split(','));
  const shorten = (v) => {
    if (typeof v === 'string') return v.length > limit ? `${v.slice(0, limit)}…[trimmed by the recorder]` : v;
    if (Array.isArray(v)) return v.map(shorten);
    if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, shorten(x)]));
    return v;
  };
  for (const f of files) {
    const lines = fs.readFileSync(f, 'utf8').split('\n');
    const out = lines.map((l) => {
      if (!l.trim()) return l;
      let j;
      try {
        j = JSON.parse(l);
      } catch {
        return l;
      }
      return wanted.has(j.type) ? JSON.stringify(shorten(j)) : l;
    });
    fs.writeFileSync(f, out.join('\n'));
  }
}

const [command, ...rest] = process.argv.slice(2);
if (command === 'neutralise') neutralise(rest[0], rest.slice(1));
else if (command === 'trim') trim(rest[0], rest.slice(1));
else if (command === 'expected') expected(JSON.parse(fs.readFileSync(rest[0], 'utf8')));
else {
  process.stderr.write('usage: collect.mjs neutralise HOME FILE... | expected OPTIONS.json\n');
  process.exit(2);
}
