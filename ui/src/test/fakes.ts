import { vi } from 'vitest';

type Shell = typeof import('../shell');

/** A fresh copy of the shell module, so each test picks its transport anew. */
export async function loadShell(): Promise<Shell> {
  vi.resetModules();
  return import('../shell');
}

export interface NativeMessage {
  cmd: string;
  args: Record<string, unknown>;
}

/** Stands in for the native window's message handler; `reply` answers each message. */
export function installNative(reply: (message: NativeMessage) => unknown) {
  const postMessage = vi.fn(async (message: NativeMessage) => reply(message));
  window.webkit = { messageHandlers: { tessaroke: { postMessage } } };
  return postMessage;
}

export function jsonResponse(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

/** Browser mode: the page URL and a fetch that answers with `reply`. */
export function installBrowser(search: string, reply: (cmd: string, args: unknown) => Response) {
  window.history.replaceState(null, '', `/${search}`);
  const fetch = vi.fn(async (url: string, init: RequestInit) => {
    const cmd = decodeURIComponent(url.replace(/^\/ipc\//, ''));
    return reply(cmd, JSON.parse(init.body as string));
  });
  vi.stubGlobal('fetch', fetch);
  return fetch;
}

export class FakeEventSource extends EventTarget {
  static instances: FakeEventSource[] = [];
  /** Every event name a listener was added for, in order. */
  readonly names: string[] = [];
  closed = false;

  constructor(readonly url: string) {
    super();
    FakeEventSource.instances.push(this);
  }

  override addEventListener(...args: Parameters<EventTarget['addEventListener']>) {
    if (args[0] !== 'open' && args[0] !== 'error') this.names.push(args[0]);
    super.addEventListener(...args);
  }

  close() {
    this.closed = true;
  }

  fire(name: string, data = '') {
    this.dispatchEvent(new MessageEvent(name, { data }));
  }
}

export function installEventSource(autoOpen = true) {
  FakeEventSource.instances = [];
  class AutoOpening extends FakeEventSource {
    constructor(url: string) {
      super(url);
      if (autoOpen) queueMicrotask(() => this.fire('open'));
    }
  }
  vi.stubGlobal('EventSource', AutoOpening);
  return FakeEventSource.instances;
}

export function resetWindow() {
  delete window.webkit;
  delete window.__TESSAROKE__;
  window.sessionStorage.clear();
  window.history.replaceState(null, '', '/');
  vi.unstubAllGlobals();
}
