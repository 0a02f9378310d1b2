import { errorText } from '../lib/errors';
import type { CommandRequest, DispatchFn, InvokeArgs, Transport } from './transport';

export const TOKEN_KEY = 'tessaroke-token';

// What a user of the page can act on, instead of a transport failure's own text.
export const BACKEND_DOWN = 'The Tessaroke back end is not running. Start Tessaroke again, then reload this page.';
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

export function createBrowserTransport(win: Window, dispatch: DispatchFn): Transport {
  const token = browserToken(win);
  let source: EventSource | null = null;
  let opened: Promise<void> | null = null;
  const names = new Set<string>();

  // One stream for the page, opened on the first listen; listen waits for it so that an event
  // emitted right after listen resolves is not lost.
  function openStream(): Promise<void> {
    if (opened) return opened;
    const stream = new EventSource(`/events?token=${encodeURIComponent(token ?? '')}`);
    source = stream;
    opened = new Promise<void>((resolve, reject) => {
      const onOpen = () => {
        stream.removeEventListener('error', onError);
        resolve();
      };
      const onError = () => {
        stream.removeEventListener('open', onOpen);
        stream.close();
        // The next listen tries again with a fresh stream.
        source = null;
        opened = null;
        names.clear();
        reject('Event stream failed to connect');
      };
      stream.addEventListener('open', onOpen, { once: true });
      stream.addEventListener('error', onError, { once: true });
    });
    return opened;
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
      if (source && !names.has(event)) {
        names.add(event);
        source.addEventListener(event, (message) => {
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
      await ready;
    },
  };
}
