import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage } from './support.mjs';

const WAIT_MS = 15_000;

// A desktop entry in the temporary home stands in for the system browser and records what it gets.
async function installRecordingOpener(home) {
  const script = path.join(home, 'recorder.sh');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${path.join(home, 'opened.txt')}"\n`);
  await chmod(script, 0o755);
  const apps = path.join(home, '.local', 'share', 'applications');
  await mkdir(apps, { recursive: true });
  await writeFile(
    path.join(apps, 'recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=x-scheme-handler/https;\n`,
  );
  await mkdir(path.join(home, '.config'), { recursive: true });
  await writeFile(
    path.join(home, '.config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=recorder.desktop\n',
  );
}

async function opened(home, count) {
  const file = path.join(home, 'opened.txt');
  for (let i = 0; i < 200; i++) {
    const lines = (await readFile(file, 'utf8').catch(() => '')).split('\n').filter(Boolean);
    if (lines.length >= count) return lines;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return (await readFile(file, 'utf8').catch(() => '')).split('\n').filter(Boolean);
}

describe('shell open in browser mode', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => ({ app, page, close } = await openAppPage(WAIT_MS, { prepareHome: installRecordingOpener })));
  after(() => close?.());

  it('an https address reaches the desktop default handler', async () => {
    const reply = await ipc(page, 'plugin:shell|open', { path: 'https://example.com/docs?page=2' }, app.token);
    assert.deepEqual(reply, { status: 200, body: null });
    assert.deepEqual(await opened(app.home, 1), ['https://example.com/docs?page=2']);
  });

  it('other targets are refused and never reach a handler', async () => {
    for (const target of ['file:///etc/passwd', '/etc/passwd', 'javascript:alert(1)']) {
      const reply = await ipc(page, 'plugin:shell|open', { path: target }, app.token);
      assert.equal(reply.status, 400, target);
      assert.match(reply.body, /^Not allowed to open this address/);
    }
    const run = await ipc(page, 'plugin:shell|execute', { program: 'sh' }, app.token);
    assert.deepEqual(run, { status: 400, body: 'Command plugin:shell|execute not allowed by ACL' });
    assert.deepEqual(await opened(app.home, 1), ['https://example.com/docs?page=2']);
  });
});
