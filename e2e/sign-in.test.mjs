// Browser sign-in end to end: the application opens the service's sign-in page with the desktop's
// default handler (a recorder in the temporary home), Chromium follows it to the callback, the
// account lands in config.json and the uploads start with its key; sign-out stops them.
import assert from 'node:assert/strict';
import { appendFile, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { installRecordingOpener, ipc, openAppPage, openedAddresses, startRemoteService, until } from './support.mjs';

const WAIT_MS = 30_000;
const KEY = 'e2e-key-4b9d2c';
const USER = { username: 'e2e-user', name: 'E2E User', avatarUrl: null };
const FIRST_SESSION = '7a1e2f3c-4d5b-4c6a-8e9f-0a1b2c3d4e5f';
const SECOND_SESSION = '8b2f3a4d-5e6c-4d7b-9f0a-1b2c3d4e5f60';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The desktop's default handler for http addresses records them instead of opening a browser.
async function prepareHome(home) {
  await installRecordingOpener(home, ['http', 'https']);
  // Claude Code sessions are uploaded whole.
  await mkdir(path.join(home, '.claude', 'projects', '-work-demo'), { recursive: true });
  await mkdir(path.join(home, '.tessaroke', 'providers'), { recursive: true, mode: 0o700 });
  const provider = {
    enabled: true,
    homeDirectory: '~/.claude',
    projectSelection: 'ALL',
    selectedProjects: [],
    lastScanned: null,
    syncMode: 'Transcript and Metrics',
  };
  await writeFile(path.join(home, '.tessaroke', 'providers', 'claude-code.json'), JSON.stringify(provider, null, 2), {
    mode: 0o600,
  });
}

async function writeSession(home, sessionId) {
  const transcript = path.join(home, '.claude', 'projects', '-work-demo', `${sessionId}.jsonl`);
  const line = (type, message, uuid, timestamp) => ({
    parentUuid: null,
    isSidechain: false,
    userType: 'external',
    cwd: path.join(home, 'work', 'demo'),
    sessionId,
    version: '1.0.51',
    type,
    message,
    uuid: `${sessionId.slice(0, 8)}-${uuid}`,
    timestamp,
  });
  const lines = [
    line('user', { role: 'user', content: 'Add a test' }, '1b0e-4e7d-8c6b-2a9f8e7d6c5b', '2025-06-01T10:00:00.000Z'),
    line(
      'assistant',
      { role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: 'Done.' }] },
      '2c1f-4f8e-9d7c-3b0a9f8e7d6c',
      '2025-06-01T10:01:00.000Z',
    ),
  ];
  await appendFile(transcript, lines.map((l) => `${JSON.stringify(l)}\n`).join(''));
}

describe('browser sign-in', { timeout: 180_000 }, () => {
  let app;
  let page;
  let browser;
  let close;
  let service;

  before(async () => {
    service = await startRemoteService([
      '--key', KEY, '--tenant-id', 'tenant-7', '--tenant-name', 'Seven', '--user', JSON.stringify(USER),
    ]);
    ({ app, browser, page, close } = await openAppPage(WAIT_MS, { prepareHome }));
    await mkdir(path.join(app.home, 'work', 'demo'), { recursive: true });
  });
  after(async () => {
    await close?.();
    await service?.stop();
  });

  const call = (cmd, args = {}) => ipc(page, cmd, args, app.token);
  const configFile = () => path.join(app.home, '.tessaroke', 'config.json');
  const sessionRow = (sessionId) =>
    call('execute_sql', {
      sql: 'SELECT session_start_time, session_end_time, synced_to_server FROM agent_sessions WHERE session_id = ?',
      params: [sessionId],
    });

  it('records a session while signed out and sends nothing', async () => {
    assert.deepEqual(await call('start_claude_watcher', { projects: [] }), { status: 200, body: null });
    await writeSession(app.home, FIRST_SESSION);
    await until('the session row', async () => (await sessionRow(FIRST_SESSION)).body?.[0]?.session_end_time, WAIT_MS);
    assert.deepEqual(service.requests, []);
  });

  it('signs in through the browser; a forged callback meanwhile changes nothing', async () => {
    // The command answers only once the whole sign-in is done.
    const login = page.evaluate(
      async ({ token, serverUrl }) => {
        const response = await fetch('/ipc/login_command', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': token },
          body: JSON.stringify({ serverUrl }),
        });
        return { status: response.status, body: await response.json() };
      },
      { token: app.token, serverUrl: service.url },
    );

    const [opened] = await openedAddresses(app.home, 1);
    assert.ok(opened, 'the sign-in page was handed to the default handler');
    const sent = new URL(opened);
    assert.equal(`${sent.origin}${sent.pathname}`, `${service.url}/auth/desktop`, opened);
    assert.match(sent.searchParams.get('state') ?? '', /^[0-9a-f]{64}$/, opened);
    // 8765, or the next free port while another browser test file's sign-in holds it.
    const callback = sent.searchParams.get('redirect_uri') ?? '';
    assert.match(callback, /^http:\/\/localhost:87[67]\d\/callback$/, opened);

    const other = await browser.newPage();
    // A callback with another attempt's state is refused; one without any would be taken, since
    // the service need not send the state back.
    await other.goto(`${callback}?key=evil&tenant_id=x&tenant_name=y&state=${'0'.repeat(64)}`);
    await other.getByText('✗ Request Error').waitFor();
    await other.close();

    const signIn = await browser.newPage();
    await signIn.goto(opened);
    await signIn.getByText('✓ Success').waitFor();

    assert.deepEqual(await login, { status: 200, body: null });
    const account = JSON.parse(await readFile(configFile(), 'utf8'));
    assert.deepEqual(account, {
      apiKey: KEY,
      serverUrl: service.url,
      username: 'e2e-user',
      name: 'E2E User',
      avatarUrl: null,
      tenantId: 'tenant-7',
      tenantName: 'Seven',
    });
    assert.equal((await stat(configFile())).mode & 0o777, 0o600);
    assert.equal((await call('load_config_command')).body.username, 'e2e-user');
    await signIn.close().catch(() => {});
  });

  it('uploads the waiting session with the bearer key', async () => {
    const uploaded = () => service.requests.some((r) => r.path === '/api/agent-sessions/upload-v2');
    await until('the upload', async () => uploaded(), 60_000);
    const uploads = service.requests.filter((r) => r.path.startsWith('/api/'));
    assert.ok(uploads.some((r) => r.path === '/api/agent-sessions/check-hash' && r.target.includes(FIRST_SESSION)));
    for (const request of uploads) assert.equal(request.authorization, `Bearer ${KEY}`, request.path);
    await until('the row marked synced', async () => (await sessionRow(FIRST_SESSION)).body?.[0]?.synced_to_server, WAIT_MS);
  });

  it('signs out: the file is all null and a new session is not uploaded', async () => {
    assert.deepEqual(await call('logout_command'), { status: 200, body: null });
    assert.deepEqual(JSON.parse(await readFile(configFile(), 'utf8')), {
      apiKey: null,
      serverUrl: null,
      username: null,
      name: null,
      avatarUrl: null,
      tenantId: null,
      tenantName: null,
    });
    const seen = service.requests.length;
    await writeSession(app.home, SECOND_SESSION);
    await until('the second session row', async () => (await sessionRow(SECOND_SESSION)).body?.[0]?.session_end_time, WAIT_MS);
    // Longer than the processor's poll interval, so a poll that would have queued it has run.
    await sleep(12_000);
    assert.deepEqual(service.requests.slice(seen), []);
    assert.equal((await sessionRow(SECOND_SESSION)).body[0].synced_to_server, 0);
  });
});
