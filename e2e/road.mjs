// What the road tests of the providers share: a working folder that is a repository, a
// provider's settings, a page that listens for one session's "session-updated", and the wait
// for its row.
import { execFileSync } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { ipc } from './support.mjs';

/** `~/work/<name>` as a repository with one commit on "main"; resolves with { workdir, head }. */
export async function makeRepository(home, name) {
  const workdir = path.join(home, 'work', name);
  await mkdir(workdir, { recursive: true });
  const git = (...args) =>
    execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], {
      cwd: workdir,
      env: { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1' },
    })
      .toString()
      .trim();
  git('init', '-q', '-b', 'main');
  await writeFile(path.join(workdir, 'README.md'), `# ${name}\n`);
  git('add', 'README.md');
  git('commit', '-q', '-m', 'first');
  return { workdir, head: git('rev-parse', 'HEAD') };
}

/** An enabled provider following every project of `homeDirectory`. */
export async function writeProviderConfig(home, providerId, homeDirectory, syncMode = 'Nothing') {
  await mkdir(path.join(home, '.tessaroke', 'providers'), { recursive: true, mode: 0o700 });
  const config = {
    enabled: true,
    homeDirectory,
    projectSelection: 'ALL',
    selectedProjects: [],
    lastScanned: null,
    syncMode,
  };
  await writeFile(path.join(home, '.tessaroke', 'providers', `${providerId}.json`), JSON.stringify(config, null, 2), {
    mode: 0o600,
  });
}

/**
 * Makes the page listen for "session-updated" of `sessionId`, before anything can send it; the
 * promise of that event is left in `window[slot]`.
 */
export async function listenForSessionUpdated(page, token, sessionId, waitMs, slot) {
  await page.evaluate(
    async ({ token, sessionId, waitMs, slot }) => {
      const source = new EventSource(`/events?token=${encodeURIComponent(token)}`);
      await new Promise((resolve, reject) => {
        source.onopen = resolve;
        source.onerror = () => reject(new Error('event stream did not open'));
        setTimeout(() => reject(new Error('event stream did not open in time')), waitMs);
      });
      window[slot] = new Promise((resolve, reject) => {
        source.addEventListener('session-updated', (e) => {
          if (JSON.parse(e.data) === sessionId) resolve(JSON.parse(e.data));
        });
        setTimeout(() => reject(new Error('no session-updated event for the session')), waitMs);
      });
      const response = await fetch('/ipc/plugin%3Aevent%7Clisten', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': token },
        body: JSON.stringify({ event: 'session-updated', target: { kind: 'Any' }, handler: 1 }),
      });
      if (response.status !== 200) throw new Error(`listen answered ${response.status}`);
    },
    { token, sessionId, waitMs, slot },
  );
}

/**
 * The session's row in agent_sessions, waited for within a bound: the page hears of a change and
 * the row is recorded by two independent consumers, so the row may land a moment after the event.
 */
export async function sessionRow(page, token, db, sessionId) {
  const call = (cmd, args) => ipc(page, cmd, args, token);
  const loaded = await call('plugin:sql|load', { db });
  if (loaded.status !== 200) return loaded;
  const select = () =>
    call('plugin:sql|select', {
      db,
      query:
        'SELECT provider, session_id, file_path, cwd, git_branch, latest_commit_hash, processing_status FROM agent_sessions WHERE session_id = $1',
      values: [sessionId],
    });
  let rows = await select();
  for (let attempt = 0; attempt < 100 && rows.status === 200 && rows.body.length === 0; attempt++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    rows = await select();
  }
  return rows;
}

/**
 * A prompt and its answer as Claude Code writes them, the answer `answerAfterMs` after the prompt
 * at `start` (epoch ms). Returns the JSONL text.
 */
export function shortClaudeTranscript({ sessionId, cwd, start, prompt, answer, answerAfterMs, usage, requestId, messageId }) {
  const envelope = { isSidechain: false, userType: 'external', cwd, sessionId, version: '2.1.14', gitBranch: 'main' };
  const lines = [
    { parentUuid: null, ...envelope, type: 'user', message: { role: 'user', content: prompt }, uuid: `${sessionId}-u1`, timestamp: new Date(start).toISOString() },
    {
      parentUuid: `${sessionId}-u1`,
      ...envelope,
      type: 'assistant',
      requestId,
      message: {
        model: 'claude-opus-4-5',
        id: messageId,
        type: 'message',
        role: 'assistant',
        content: [{ type: 'text', text: answer }],
        stop_reason: 'end_turn',
        usage,
      },
      uuid: `${sessionId}-a1`,
      timestamp: new Date(start + answerAfterMs).toISOString(),
    },
  ];
  return lines.map((line) => `${JSON.stringify(line)}\n`).join('');
}
