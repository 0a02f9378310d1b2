// A Codex session opens with what the tool injected (permissions, AGENTS.md, the environment)
// before the person's first prompt: the page shows the prompt as the one user message, its
// patch call and result read as text, and the token tiles count the tool's own totals.
import assert from 'node:assert/strict';
import { appendFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, sessionRow, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage, skipTour, shotBothThemes } from './support.mjs';

const WAIT_MS = 30_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const SESSION_ID = '0199c0de-1111-7222-8333-444455556666';

function rollout(cwd) {
  const at = (s) => `2025-10-02T09:14:${String(s).padStart(2, '0')}.000Z`;
  const item = (s, payload) => ({ timestamp: at(s), type: 'response_item', payload });
  const text = (role, value) => ({ type: 'message', role, content: [{ type: role === 'assistant' ? 'output_text' : 'input_text', text: value }] });
  return [
    { timestamp: at(0), type: 'session_meta', payload: { id: SESSION_ID, timestamp: at(0), cwd, originator: 'codex_cli_rs', cli_version: '0.44.0', git: { branch: 'main' } } },
    item(1, text('developer', '<permissions instructions>Filesystem sandboxing: workspace-write.</permissions instructions>')),
    item(1, text('user', '# AGENTS.md instructions for the repository\n\nRun the tests with npm test.')),
    item(1, text('user', `<environment_context>\n  <cwd>${cwd}</cwd>\n  <shell>bash</shell>\n</environment_context>`)),
    item(2, text('user', 'Make the retry wait longer')),
    { timestamp: at(2), type: 'event_msg', payload: { type: 'user_message', message: 'Make the retry wait longer' } },
    item(3, { type: 'reasoning', summary: [{ type: 'summary_text', text: 'Looking for the retry delay' }], encrypted_content: 'gAAAAB' }),
    item(4, { type: 'custom_tool_call', call_id: 'call_patch', name: 'apply_patch', input: '*** Begin Patch\n*** Update File: README.md\n-# demo\n+# demo (retry 2s)\n*** End Patch' }),
    item(5, { type: 'custom_tool_call_output', call_id: 'call_patch', output: JSON.stringify({ output: 'Success. Updated README.md', metadata: { exit_code: 0 } }) }),
    item(5, { type: 'function_call', name: 'shell', arguments: JSON.stringify({ command: ['bash', '-lc', 'npm test'], workdir: cwd }), call_id: 'call_test' }),
    item(5, { type: 'function_call_output', call_id: 'call_test', output: JSON.stringify({ output: 'PASS retry.test.js\n  waits 2s\n\nTests: 1 passed', metadata: { exit_code: 0 } }) }),
    item(6, text('assistant', 'The retry now waits two seconds.')),
    { timestamp: at(7), type: 'event_msg', payload: { type: 'token_count', info: { total_token_usage: { input_tokens: 12000, cached_input_tokens: 9000, output_tokens: 400, total_tokens: 12400 }, last_token_usage: { input_tokens: 12000, cached_input_tokens: 9000, output_tokens: 400, total_tokens: 12400 } } } },
    // The same total again, as Codex writes it after other events.
    { timestamp: at(8), type: 'event_msg', payload: { type: 'token_count', info: { total_token_usage: { input_tokens: 12000, cached_input_tokens: 9000, output_tokens: 400, total_tokens: 12400 }, last_token_usage: { input_tokens: 12000, cached_input_tokens: 9000, output_tokens: 400, total_tokens: 12400 } } } },
  ]
    .map((line) => JSON.stringify(line))
    .join('\n');
}

describe('a Codex session that starts with injected context', { timeout: 180_000 }, () => {
  let app;
  let page;
  let close;

  const shots = (name) => shotBothThemes(page, `codex-context-${name}`);

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));
    await page.setViewportSize({ width: 1280, height: 900 });
    await skipTour(page);
    const { workdir } = await makeRepository(app.home, 'demo');
    const day = path.join(app.home, '.codex', 'sessions', '2025', '10', '02');
    await mkdir(day, { recursive: true });
    await writeFile(path.join(day, `rollout-2025-10-02T09-14-00-${SESSION_ID}.jsonl`), `${rollout(workdir)}\n`);
    await writeProviderConfig(app.home, 'codex', '~/.codex');
    const scanned = await ipc(page, 'scan_historical_sessions', { providerId: 'codex' }, app.token);
    assert.equal(scanned.status, 200, JSON.stringify(scanned.body));
  });

  after(() => close?.());

  it('shows the prompt as the person\'s message and the injected text as none', async () => {
    await page.goto(new URL(`/sessions/${SESSION_ID}`, app.origin).href);
    await page.getByRole('heading', { name: 'Session Detail' }).waitFor();
    await page.getByText('Make the retry wait longer').first().waitFor();
    await page.getByText('The retry now waits two seconds.').first().waitFor();
    // Kept once, though both of its records hold it.
    assert.equal(await page.locator('[data-message-id]').filter({ hasText: 'Make the retry wait longer' }).count(), 1);
    await page.waitForFunction(() => !document.body.innerText.includes('Loading markdown...'));
    await shots('transcript');
  });

  it('shows what each tool call ran and what it printed, line by line', async () => {
    // Before "Show": the command of the shell call and the file of the patch.
    await page.getByText('npm test', { exact: true }).waitFor();
    await page.getByText('Update README.md', { exact: true }).waitFor();
    const preview = page.locator('code').filter({ hasText: 'PASS retry.test.js' });
    assert.equal(await preview.innerText(), 'PASS retry.test.js\n  waits 2s\n\nTests: 1 passed');
    await preview.scrollIntoViewIfNeeded();
    await shots('tools');
  });

  it('keeps the injected text readable as meta, and counts the tokens once', async () => {
    await page.getByText('Token Usage').waitFor();
    await page.getByRole('button', { name: 'Show Meta' }).click();
    // Session start, the developer text, AGENTS.md and the environment come before the prompt.
    await page.getByText('Meta', { exact: true }).nth(3).waitFor();
    await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
    await shots('meta');
    await page.getByRole('button', { name: 'Process Session' }).click();
    await page.getByRole('tab', { name: 'Metrics', exact: true }).click();
    const input = page.getByText('Total Input Tokens');
    await input.waitFor({ timeout: 60_000 });
    await input.scrollIntoViewIfNeeded();
    // Input less its cached part, and the repeated total not counted again.
    const tile = (label) => page.getByText(label, { exact: true }).locator('..');
    assert.match(await tile('Total Input Tokens').innerText(), /^3,000/);
    assert.match(await tile('Total Output Tokens').innerText(), /^400/);
    // The cached part beside it, and the context read from the request's own token count.
    assert.match(await tile('Cached Input Tokens').innerText(), /^9,000/);
    assert.match(await tile('Current Context').innerText(), /^12,000 tokens/);
    assert.match(await tile('Context Usage').innerText(), /^6\.0%/);
    await shots('metrics');
  });

  it('shows a failed reply as an error with its reason', async () => {
    // The line a provider writes for a reply the model failed to give, added to the cached transcript.
    const reason = 'Failed to get response from the AI model; retried 5 times';
    const rows = await sessionRow(page, app.token, 'sqlite:tessaroke.db', SESSION_ID);
    assert.equal(rows.status, 200, JSON.stringify(rows.body));
    const canonical = rows.body[0].file_path;
    const failure = {
      uuid: '7a1b2c3d-0000-4000-8000-000000000009',
      timestamp: '2025-10-02T09:14:09.000Z',
      type: 'meta',
      isMeta: true,
      sessionId: SESSION_ID,
      provider: 'codex',
      message: { role: 'assistant', content: reason },
      providerMetadata: { error: { message: reason, status: 'unavailable' } },
    };
    // The cache's last line has no line break after it.
    const ends = (await readFile(canonical, 'utf8')).endsWith('\n');
    await appendFile(canonical, `${ends ? '' : '\n'}${JSON.stringify(failure)}\n`);
    // Newest first, so the failure (the session's last line) is the first item in view.
    await page.evaluate(() => {
      localStorage.setItem('transcript-show-meta', 'false');
      localStorage.setItem('sessionMessageOrder', 'newest-first');
    });
    await page.reload();
    await page.getByRole('tab', { name: 'Transcript', exact: true }).click();
    // Shown with the meta messages hidden, labelled, its reason in full.
    const item = page.locator('[data-message-id]').filter({ hasText: reason });
    await item.waitFor();
    assert.match(await item.innerText(), /Error/);
    await item.scrollIntoViewIfNeeded();
    await shots('failed-reply');
  });
});
