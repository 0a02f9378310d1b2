// A Gemini CLI session whose reply holds thought parts and an OpenCode session with usage, a
// compaction and an attached file, recorded by the historical scan and opened in the viewer:
// the reasoning is drawn as thinking apart from the answer, the usage reaches the token chart,
// and no inline file data reaches the page.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, writeProviderConfig } from './road.mjs';
import { ipc, launchBrowser, skipTour, startApp, shotBothThemes } from './support.mjs';

const WAIT_MS = 30_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
// The session is known by its header's id; its file keeps the name Gemini CLI gives it.
const GEMINI_FILE = 'session-2026-06-01T08-00-3f2a9c1b';
const GEMINI = '3f2a9c1b-7d4e-4c1a-9b2f-0e6d5a4c3b21';
const OPENCODE = 'ses_view0001';

async function writeJson(file, value, compact = false) {
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, compact ? value : JSON.stringify(value, null, 2));
}

async function geminiSession(home, workdir) {
  const project = path.join(home, '.gemini', 'tmp', 'demo');
  await writeJson(path.join(project, '.project_root'), workdir, true);
  const lines = [
    {
      sessionId: GEMINI,
      projectHash: createHash('sha256').update(workdir).digest('hex'),
      startTime: '2026-06-01T08:00:00.000Z',
      lastUpdated: '2026-06-01T08:00:00.000Z',
      kind: 'main',
    },
    { id: 'd04923d38bb0f6017037e74183378ef4', timestamp: '2026-06-01T08:00:00.010Z', type: 'user', content: [{ text: '<session_context>\nThis is the Gemini CLI.\n</session_context>' }] },
    { id: 'u1', timestamp: '2026-06-01T08:00:05.000Z', type: 'user', content: [{ text: 'Why does the parser drop the last line?' }] },
    {
      id: 'g1',
      timestamp: '2026-06-01T08:00:09.000Z',
      type: 'gemini',
      model: 'gemini-2.5-pro',
      content: [
        { text: 'The loop stops one short when the text has no final newline.', thought: true, thoughtSignature: 'c2ln' },
        { text: 'The loop ends before the last line when no newline follows it; the fix reads the rest after the loop.' },
      ],
      tokens: { input: 8120, output: 22, cached: 6000, thoughts: 41, tool: 0, total: 8183 },
    },
  ];
  await writeJson(path.join(project, 'chats', `${GEMINI_FILE}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n', true);
}

async function openCodeSession(home, workdir) {
  const storage = path.join(home, '.local', 'share', 'opencode', 'storage');
  const record = (relative, value) => writeJson(path.join(storage, relative), value);
  await record('project/4b825dc6.json', { id: '4b825dc6', worktree: workdir, vcs: 'git', time: { created: 1767311000000 } });
  await record(`session/4b825dc6/${OPENCODE}.json`, { id: OPENCODE, projectID: '4b825dc6', directory: workdir, title: 'Fix the login test', version: '1.1.60', time: { created: 1767312000000, updated: 1767312040000 } });
  const message = (id, value) => record(`message/${OPENCODE}/${id}.json`, { id, sessionID: OPENCODE, ...value });
  const part = (messageId, id, value) => record(`part/${messageId}/${id}.json`, { id, sessionID: OPENCODE, messageID: messageId, ...value });
  await message('msg_01', { role: 'user', time: { created: 1767312000000 } });
  await part('msg_01', 'prt_01a', { type: 'text', text: 'The login test fails, see the screenshot.' });
  await part('msg_01', 'prt_01b', { type: 'file', mime: 'image/png', filename: 'drift.png', url: `data:image/png;base64,${'A'.repeat(16520)}` });
  const tokens = { input: 812, output: 240, reasoning: 30, cache: { read: 10240, write: 0 } };
  await message('msg_02', { role: 'assistant', time: { created: 1767312001000, completed: 1767312030000 }, modelID: 'claude-sonnet-4', providerID: 'anthropic', cost: 0.0123, tokens });
  await part('msg_02', 'prt_02a', { type: 'reasoning', text: 'Compare the expected session cookie first.' });
  await part('msg_02', 'prt_02b', { type: 'text', text: 'The cookie name changed; the test now reads it from the config.' });
  await part('msg_02', 'prt_02c', { type: 'step-finish', reason: 'stop', cost: 0.0123, tokens });
  await message('msg_03', { role: 'user', time: { created: 1767312035000 } });
  await part('msg_03', 'prt_03a', { type: 'compaction', auto: true });
  await message('msg_04', { role: 'assistant', summary: true, time: { created: 1767312040000 }, modelID: 'claude-sonnet-4', providerID: 'anthropic', cost: 0.001, tokens: { input: 300, output: 60, reasoning: 0, cache: { read: 0, write: 0 } } });
  await part('msg_04', 'prt_04a', { type: 'text', text: 'Summary: the login test reads the cookie name from the config now.' });
}

describe('Gemini CLI and OpenCode sessions in the viewer', { timeout: 240_000 }, () => {
  let app;
  let browser;
  let page;

  const shots = (name) => shotBothThemes(page, name);
  const open = async (sessionId) => {
    await page.goto(new URL(`/sessions/${sessionId}`, app.origin).href);
    await page.getByRole('heading', { name: 'Session Detail' }).waitFor();
  };

  before(async () => {
    app = await startApp({
      prepareHome: async (home) => {
        const { workdir } = await makeRepository(home, 'demo');
        await writeProviderConfig(home, 'gemini-code', '~/.gemini');
        await writeProviderConfig(home, 'opencode', '~/.local/share/opencode');
        await geminiSession(home, workdir);
        await openCodeSession(home, workdir);
      },
    });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    page.setDefaultTimeout(WAIT_MS);
    await page.goto(new URL(`/?token=${encodeURIComponent(app.token)}`, app.origin).href);
    await skipTour(page);
    for (const providerId of ['gemini-code', 'opencode']) {
      const scanned = await ipc(page, 'scan_historical_sessions', { providerId }, app.token);
      assert.equal(scanned.status, 200, JSON.stringify(scanned.body));
    }
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('draws a Gemini reply with its reasoning apart from the answer, and its tokens', async () => {
    await open(GEMINI);
    await page.getByText('The loop ends before the last line when no newline follows it', { exact: false }).first().waitFor();
    await page.getByText('The loop stops one short', { exact: false }).first().waitFor();
    await page.getByRole('heading', { name: 'Token Usage' }).waitFor();
    // The tool's own context block is not a prompt.
    assert.equal(await page.getByText('This is the Gemini CLI.').count(), 0);
    await shots('gemini-thoughts');
  });

  it('draws an OpenCode session with its usage, its compaction and its file as a placeholder', async () => {
    await open(OPENCODE);
    await page.getByText('The cookie name changed', { exact: false }).first().waitFor();
    await page.getByText('[File: drift.png (image/png), 12.1 KB]', { exact: false }).first().waitFor();
    await page.getByRole('heading', { name: 'Token Usage' }).waitFor();
    assert.equal((await page.content()).includes('AAAAAAAAAAAAAAAA'), false);
    await shots('opencode-usage');
  });
});
