import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { installRecordingOpener, ipc, openAppPage, openedAddresses as opened } from './support.mjs';

const WAIT_MS = 15_000;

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
