import { afterEach, describe, expect, it, vi } from 'vitest';
import { RECONNECT_POLL_MS } from './browser';
import {
  type NativeMessage,
  installBrowser,
  installEventSource,
  installNative,
  jsonResponse,
  loadShell,
  resetWindow,
} from '../test/fakes';

afterEach(resetWindow);

/** A native back end that hands out listener ids 100, 101, … and records every message. */
function nativeBackEnd() {
  let nextId = 100;
  const messages: NativeMessage[] = [];
  installNative((m) => {
    messages.push(m);
    return m.cmd === 'plugin:event|listen' ? { ok: nextId++ } : { ok: null };
  });
  const dispatch = (event: string, payload: unknown) => window.__TESSAROKE__!.dispatch(event, payload);
  return { messages, dispatch };
}

describe('events in the native window', () => {
  it('registers, delivers by name with the back-end id, and stops after unlisten', async () => {
    const { messages, dispatch } = nativeBackEnd();
    const shell = await loadShell();
    const a = vi.fn();
    const b = vi.fn();
    const unlistenA = await shell.listen('session-detected', a);
    await shell.listen('session-detected', b);
    await shell.listen('other', vi.fn());

    expect(messages[0]).toEqual({
      cmd: 'plugin:event|listen',
      args: { event: 'session-detected', target: { kind: 'Any' }, handler: expect.any(Number) },
    });

    dispatch('session-detected', { n: 1 });
    dispatch('unrelated', { n: 2 });
    expect(a.mock.calls).toEqual([[{ event: 'session-detected', id: 100, payload: { n: 1 } }]]);
    expect(b.mock.calls).toEqual([[{ event: 'session-detected', id: 101, payload: { n: 1 } }]]);

    await unlistenA();
    await unlistenA();
    dispatch('session-detected', { n: 3 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    expect(messages.filter((m) => m.cmd === 'plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'session-detected', eventId: 100 } },
    ]);
  });

  it('keeps delivering to others when one listener throws', async () => {
    const { dispatch } = nativeBackEnd();
    const shell = await loadShell();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    await shell.listen('x', () => {
      throw new Error('screen bug');
    });
    await shell.listen('x', good);
    dispatch('x', 1);
    expect(good).toHaveBeenCalledOnce();
    expect(error).toHaveBeenCalled();
  });

  it('delivers an event that arrives before the listen reply, with the id from the reply', async () => {
    let answer!: (reply: unknown) => void;
    installNative((m) => (m.cmd === 'plugin:event|listen' ? new Promise((r) => (answer = r)) : { ok: null }));
    const shell = await loadShell();
    const handler = vi.fn();
    const listening = shell.listen('x', handler);
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'));
    window.__TESSAROKE__!.dispatch('x', 'early');
    expect(handler).not.toHaveBeenCalled();
    answer({ ok: 7 });
    await listening;
    expect(handler.mock.calls).toEqual([[{ event: 'x', id: 7, payload: 'early' }]]);
  });

  it('rejects listen with the back end error and keeps no handler', async () => {
    installNative((m) => (m.cmd === 'plugin:event|listen' ? { err: 'not allowed' } : { ok: null }));
    const shell = await loadShell();
    const handler = vi.fn();
    await expect(shell.listen('x', handler)).rejects.toBe('not allowed');
    window.__TESSAROKE__!.dispatch('x', 1);
    expect(handler).not.toHaveBeenCalled();
  });

  it('once delivers one event and unlistens by itself', async () => {
    const { messages, dispatch } = nativeBackEnd();
    const shell = await loadShell();
    const handler = vi.fn();
    await shell.once('x', handler);
    dispatch('x', 1);
    dispatch('x', 2);
    expect(handler.mock.calls).toEqual([[{ event: 'x', id: 100, payload: 1 }]]);
    await vi.waitFor(() =>
      expect(messages.at(-1)).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'x', eventId: 100 } }),
    );
  });
});

describe('events in browser mode', () => {
  function browserBackEnd() {
    let nextId = 1;
    const fetch = installBrowser('?token=tok', (cmd) => jsonResponse(200, cmd === 'plugin:event|listen' ? nextId++ : null));
    return fetch;
  }

  it('opens one stream lazily and listens on it once per event name', async () => {
    browserBackEnd();
    const sources = installEventSource();
    const shell = await loadShell();
    await shell.invoke('plugin:app|version');
    expect(sources).toHaveLength(0);

    const a = vi.fn();
    const b = vi.fn();
    await shell.listen('e2e-ping', a);
    await shell.listen('e2e-ping', b);
    await shell.listen('other', vi.fn());
    expect(sources).toHaveLength(1);
    expect(sources[0]!.url).toBe('/events?token=tok');
    expect(sources[0]!.names).toEqual(['e2e-ping', 'other']);

    sources[0]!.fire('e2e-ping', '{"n":1}');
    expect(a.mock.calls).toEqual([[{ event: 'e2e-ping', id: 1, payload: { n: 1 } }]]);
    expect(b.mock.calls).toEqual([[{ event: 'e2e-ping', id: 2, payload: { n: 1 } }]]);
  });

  it('unlisten stops delivery and tells the back end', async () => {
    const fetch = browserBackEnd();
    const sources = installEventSource();
    const shell = await loadShell();
    const handler = vi.fn();
    const unlisten = await shell.listen('x', handler);
    await unlisten();
    sources[0]!.fire('x', '1');
    expect(handler).not.toHaveBeenCalled();
    const last = fetch.mock.calls.at(-1)!;
    expect(last[0]).toBe('/ipc/plugin%3Aevent%7Cunlisten');
    expect(JSON.parse(last[1].body as string)).toEqual({ event: 'x', eventId: 1 });
  });

  it('rejects listen when the stream cannot connect, and the next listen tries a new stream', async () => {
    browserBackEnd();
    const sources = installEventSource(false);
    const shell = await loadShell();
    const first = shell.listen('x', vi.fn());
    sources[0]!.fire('error');
    await expect(first).rejects.toBe('Event stream failed to connect');
    expect(sources[0]!.closed).toBe(true);

    const handler = vi.fn();
    const second = shell.listen('x', handler);
    sources[1]!.fire('open');
    await second;
    sources[1]!.fire('x', '"hi"');
    expect(handler).toHaveBeenCalledWith({ event: 'x', id: 1, payload: 'hi' });
  });

  it('a stream that closes: stopped until the address answers with the token, then a new stream with every name', async () => {
    vi.useFakeTimers();
    let answer: 'up' | 'down' | 'new token' = 'up';
    installBrowser('?token=tok', (cmd) => {
      if (answer === 'down') throw new TypeError('Failed to fetch');
      if (answer === 'new token') return new Response('', { status: 401 });
      return jsonResponse(200, cmd === 'plugin:event|listen' ? 1 : '0.1.45');
    });
    const sources = installEventSource();
    const shell = await loadShell();
    const states: string[] = [];
    shell.onBackendState((state) => states.push(state));
    const handler = vi.fn();
    await shell.listen('session-detected', handler);
    await shell.listen('rescan-progress', vi.fn());

    answer = 'down';
    sources[0]!.fire('error');
    await vi.waitFor(() => expect(states).toEqual(['stopped']));
    expect(sources[0]!.closed).toBe(true);
    answer = 'new token';
    await vi.advanceTimersByTimeAsync(RECONNECT_POLL_MS);
    expect(states).toEqual(['stopped', 'token-changed']);
    expect(sources).toHaveLength(1);

    answer = 'up';
    await vi.advanceTimersByTimeAsync(RECONNECT_POLL_MS);
    expect(states).toEqual(['stopped', 'token-changed', 'connected']);
    expect(sources).toHaveLength(2);
    expect(sources[1]!.names).toEqual(['session-detected', 'rescan-progress']);
    sources[1]!.fire('session-detected', '{"n":2}');
    expect(handler).toHaveBeenCalledWith({ event: 'session-detected', id: 1, payload: { n: 2 } });
    vi.useRealTimers();
  });

  it('a command that gets no answer reports the back end stopped', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    installBrowser('?token=t', () => {
      throw new TypeError('Failed to fetch');
    });
    const shell = await loadShell();
    const states: string[] = [];
    shell.onBackendState((state) => states.push(state));
    await expect(shell.invoke('get_all_projects')).rejects.toBe(shell.BACKEND_DOWN);
    await vi.waitFor(() => expect(states).toEqual(['stopped']));
  });
});
