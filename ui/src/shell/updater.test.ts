import { afterEach, describe, expect, it } from 'vitest';
import { type NativeMessage, installNative, loadShell, resetWindow } from '../test/fakes';

afterEach(resetWindow);

const metadata = {
  rid: 7,
  currentVersion: '0.1.45',
  version: '0.2.0',
  date: null,
  body: 'Fixes',
  rawJson: { version: '0.2.0' },
};

/** A native back end whose download reports progress, the last event only after its reply. */
function updaterBackEnd(downloadReply: { ok: null } | { err: string }) {
  const messages: NativeMessage[] = [];
  const dispatch = (event: string, payload: unknown) => window.__TESSAROKE__!.dispatch(event, payload);
  installNative((m) => {
    messages.push(m);
    if (m.cmd === 'plugin:event|listen') return { ok: 1 };
    if (m.cmd === 'plugin:updater|check') return { ok: metadata };
    if (m.cmd === 'plugin:updater|download_and_install') {
      const name = m.args.progressEvent as string;
      dispatch(name, { event: 'Started', data: { contentLength: null } });
      dispatch(name, { event: 'Progress', data: { chunkLength: 10 } });
      if ('ok' in downloadReply) setTimeout(() => dispatch(name, { event: 'Finished' }), 5);
      return downloadReply;
    }
    return { ok: null };
  });
  return messages;
}

describe('updater', () => {
  it('offers the release and reports every progress event before the install resolves', async () => {
    const messages = updaterBackEnd({ ok: null });
    const shell = await loadShell();
    const update = await shell.checkForUpdate();
    expect(update).toMatchObject({ rid: 7, currentVersion: '0.1.45', version: '0.2.0', date: undefined, body: 'Fixes' });

    const seen: unknown[] = [];
    await update!.downloadAndInstall((e) => seen.push(e));
    expect(seen).toEqual([
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished' },
    ]);
    const call = messages.find((m) => m.cmd === 'plugin:updater|download_and_install')!;
    expect(call.args).toEqual({ rid: 7, progressEvent: expect.stringMatching(/^updater-progress-/) });
    expect(messages.at(-1)).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: call.args.progressEvent } });
  });

  it('rejects with the module error and stops listening', async () => {
    const messages = updaterBackEnd({ err: 'the update package signature does not verify against the configured public key' });
    const shell = await loadShell();
    const update = await shell.checkForUpdate();
    await expect(update!.downloadAndInstall()).rejects.toBe(
      'the update package signature does not verify against the configured public key',
    );
    expect(messages.at(-1)?.cmd).toBe('plugin:event|unlisten');
  });

  it('answers null when nothing newer is offered, and relaunch passes the restart error on', async () => {
    installNative((m) => (m.cmd === 'plugin:process|restart' ? { err: 'cannot restart' } : { ok: null }));
    const shell = await loadShell();
    expect(await shell.checkForUpdate()).toBeNull();
    await expect(shell.relaunch()).rejects.toBe('cannot restart');
  });
});
