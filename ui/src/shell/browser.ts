import { errorText } from '../lib/errors';
import type { BackendState, CommandRequest, DispatchFn, InvokeArgs, Transport } from './transport';

export const TOKEN_KEY = 'tessaroke-token';

// What a user of the page can act on, instead of a transport failure's own text.
export const BACKEND_DOWN = 'Tessaroke has stopped. Start it again; this page reconnects by itself.';
export const TOKEN_NEEDED =
  'This page needs the address Tessaroke printed when it started, with its token: open the "Browser mode: http://…/?token=…" address from its output.';

// The launch URL carries the token once; in-app navigation drops the query, so it is kept for the tab.
export function browserToken(win: Window): string | null {
  const fromUrl = new URLSearchParams(win.location.search).get('token');
  try {
    if (fromUrl) {
      win.sessionStorage.setItem(TOKEN_KEY, fromUrl);
      return fromUrl;
    }
    return win.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    // Storage can be unavailable (privacy settings); the URL still works for this page.
    return fromUrl;
  }
}

async function readReply(cmd: string, response: Response): Promise<unknown> {
  if (response.status === 401) throw TOKEN_NEEDED;
  if (response.status !== 200 && response.status !== 400) {
    const status = `${response.status}${response.statusText ? ` ${response.statusText}` : ''}`;
    throw `Command ${cmd} failed: HTTP ${status}`;
  }
  const body = await response.text();
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    if (response.status === 400) throw body;
    throw `Command ${cmd} failed: malformed reply`;
  }
  if (response.status === 400) throw value;
  return value;
}

/** How often a page whose back end went away asks whether one answers at its address again. */
export const RECONNECT_POLL_MS = 3_000;

export function createBrowserTransport(win: Window, dispatch: DispatchFn): Transport {
  const token = browserToken(win);
  let source: EventSource | null = null;
  let opened: Promise<void> | null = null;
  // Every event name the page listens to; a new stream after a restart carries them all again.
  const names = new Set<string>();
  let state: BackendState = 'connected';
  const stateListeners = new Set<(state: BackendState) => void>();
  let checking = false;

  function setState(next: BackendState): void {
    if (next === state) return;
    state = next;
    for (const listener of [...stateListeners]) listener(next);
  }

  function deliverFrom(stream: EventSource, event: string): void {
    stream.addEventListener(event, (message) => {
      const data = (message as MessageEvent<string>).data;
      let payload: unknown;
      try {
        payload = JSON.parse(data);
      } catch {
        console.error(`Event ${event}: payload is not JSON`);
        return;
      }
      dispatch(event, payload);
    });
  }

  // One stream for the page, opened on the first listen; listen waits for it so that an event
  // emitted right after listen resolves is not lost.
  function openStream(): Promise<void> {
    if (opened) return opened;
    const stream = new EventSource(`/events?token=${encodeURIComponent(token ?? '')}`);
    source = stream;
    for (const event of names) deliverFrom(stream, event);
    opened = new Promise<void>((resolve, reject) => {
      let open = false;
      stream.addEventListener(
        'open',
        () => {
          open = true;
          resolve();
          setState('connected');
        },
        { once: true },
      );
      // The stream's own retry would come back without telling anyone what was missed; it is
      // closed instead, and the page asks its address until a back end answers there.
      stream.addEventListener(
        'error',
        () => {
          stream.close();
          source = null;
          opened = null;
          if (!open) reject('Event stream failed to connect');
          void checkBackend();
        },
        { once: true },
      );
    });
    return opened;
  }

  /** Whether a back end answers at the page's address, and takes the page's token. */
  async function probe(): Promise<BackendState> {
    const { url, headers, body } = commandRequest('plugin:app|version', {});
    try {
      const response = await fetch(url, { method: 'POST', headers, body });
      return response.status === 401 ? 'token-changed' : 'connected';
    } catch {
      return 'stopped';
    }
  }

  // Runs once at a time: until a back end answers, at a modest pace; then the stream is opened
  // again and the state goes back to connected, which lets the page read everything anew.
  async function checkBackend(): Promise<void> {
    if (checking) return;
    checking = true;
    try {
      for (;;) {
        const answer = await probe();
        if (answer === 'connected') {
          if (names.size === 0) {
            setState('connected');
            return;
          }
          await openStream().catch(() => undefined);
          if (source) return;
        } else {
          setState(answer);
        }
        await new Promise((resolve) => setTimeout(resolve, RECONNECT_POLL_MS));
      }
    } finally {
      checking = false;
    }
  }

  function commandRequest(cmd: string, args: InvokeArgs): CommandRequest {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (token) headers['X-Tessaroke-Token'] = token;
    return { url: `/ipc/${encodeURIComponent(cmd)}`, headers, body: JSON.stringify(args) };
  }

  async function request(cmd: string, args: InvokeArgs): Promise<Response> {
    const { url, headers, body } = commandRequest(cmd, args);
    try {
      return await fetch(url, { method: 'POST', headers, body });
    } catch (error) {
      // fetch rejects only when no answer came at all: nothing listens at the page's address.
      console.error(`Command ${cmd} failed: ${errorText(error)}`);
      void checkBackend();
      throw BACKEND_DOWN;
    }
  }

  return {
    async invoke(cmd: string, args: InvokeArgs): Promise<unknown> {
      return readReply(cmd, await request(cmd, args));
    },

    commandRequest,

    async subscribe(event: string): Promise<void> {
      const ready = openStream();
      if (!names.has(event)) {
        names.add(event);
        if (source) deliverFrom(source, event);
      }
      await ready;
    },

    async answered(): Promise<void> {
      for (;;) {
        const answer = await probe();
        if (answer === 'connected') return;
        setState(answer);
        void checkBackend();
        await new Promise((resolve) => setTimeout(resolve, RECONNECT_POLL_MS));
      }
    },

    watchState(listener: (state: BackendState) => void): () => void {
      stateListeners.add(listener);
      return () => stateListeners.delete(listener);
    },
  };
}
