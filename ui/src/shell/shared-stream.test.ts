import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBrowserTransport } from './browser';
import { FakeEventSource, installEventSource, jsonResponse, resetWindow } from '../test/fakes';

afterEach(resetWindow);

// Tabs of one browser: one lock manager and channels that reach every other tab of that name.
class FakeChannel {
  static last: FakeChannel | null = null;
  onmessage: ((message: MessageEvent) => void) | null = null;
  constructor(
    readonly name: string,
    private readonly open: Set<FakeChannel>,
  ) {
    open.add(this);
    FakeChannel.last = this;
  }
  postMessage(data: unknown) {
    for (const other of this.open)
      if (other !== this && other.name === this.name) queueMicrotask(() => other.onmessage?.({ data } as MessageEvent));
  }
  close() {
    this.open.delete(this);
  }
}

type Grant = (lock: { name: string } | null) => unknown;
class Locks {
  held = false;
  private readonly line: Grant[] = [];
  request(_name: string, optionsOrGrant: { ifAvailable?: boolean } | Grant, maybeGrant?: Grant) {
    const grant = (maybeGrant ?? optionsOrGrant) as Grant;
    const ifAvailable = typeof optionsOrGrant === 'object' && optionsOrGrant.ifAvailable === true;
    if (!this.held) {
      this.held = true;
      queueMicrotask(() => void grant({ name: _name }));
    } else if (ifAvailable) queueMicrotask(() => void grant(null));
    else this.line.push(grant);
    return Promise.resolve();
  }
  /** The holding tab closed. */
  release() {
    this.held = false;
    const next = this.line.shift();
    if (next) {
      this.held = true;
      queueMicrotask(() => void next({ name: 'x' }));
    }
  }
}

function tabs(count: number) {
  const channels = new Set<FakeChannel>();
  vi.stubGlobal(
    'BroadcastChannel',
    class extends FakeChannel {
      constructor(name: string) {
        super(name, channels);
      }
    },
  );
  vi.stubGlobal('fetch', vi.fn(async () => jsonResponse(200, null)));
  const locks = new Locks();
  return {
    locks,
    tabs: Array.from({ length: count }, () => {
      const got: unknown[] = [];
      const win = {
        location: { search: '?token=t' },
        sessionStorage: window.sessionStorage,
        navigator: { locks },
      } as unknown as Window;
      const transport = createBrowserTransport(win, (event, payload) => got.push([event, payload]));
      return { got, transport, channel: FakeChannel.last! };
    }),
  };
}

const open = () => FakeEventSource.instances.filter((s) => !s.closed);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('tabs sharing one event stream', () => {
  it('open one stream for all tabs, hand each event on, and move it when its tab closes', async () => {
    installEventSource();
    const { locks, tabs: [first, second, third] } = tabs(3);
    await first!.transport.subscribe('navigate');
    await second!.transport.subscribe('navigate');
    await third!.transport.subscribe('session-updated');
    expect(open()).toHaveLength(1);
    const [stream] = open();
    expect(stream!.names).toEqual(['navigate', 'session-updated']);

    stream!.dispatchEvent(new MessageEvent('navigate', { data: '"/settings"' }));
    stream!.dispatchEvent(new MessageEvent('session-updated', { data: '"s-1"' }));
    await settle();
    for (const tab of [first!, second!, third!])
      expect(tab.got).toEqual([['navigate', '/settings'], ['session-updated', 's-1']]);

    // The holder closes: the next tab in line opens the stream with what every tab listens to.
    stream!.close();
    first!.channel.close();
    locks.release();
    await settle();
    await settle();
    expect(open()).toHaveLength(1);
    const [taken] = open();
    expect(new Set(taken!.names)).toEqual(new Set(['navigate', 'session-updated']));
    taken!.dispatchEvent(new MessageEvent('session-updated', { data: '"s-2"' }));
    await settle();
    expect(third!.got.at(-1)).toEqual(['session-updated', 's-2']);
  });
});
