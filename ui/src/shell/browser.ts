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
  const shared = shareStream(win, token, {
    lead: () => {
      // This tab now holds the stream for every tab: what the others want comes with `want`.
      void openStream().catch(() => undefined);
    },
    want: (wanted) => {
      for (const event of wanted) addName(event);
      return openStream();
    },
    deliver: (event, data) => deliver(event, data),
    state: (next) => setState(next, false),
  });

  function setState(next: BackendState, tell = true): void {
    if (next === state) return;
    state = next;
    if (tell) shared?.tellState(next);
    for (const listener of [...stateListeners]) listener(next);
  }

  function addName(event: string): void {
    if (names.has(event)) return;
    names.add(event);
    if (source) deliverFrom(source, event);
  }

  function deliver(event: string, data: string): void {
    let payload: unknown;
    try {
      payload = JSON.parse(data);
    } catch {
      console.error(`Event ${event}: payload is not JSON`);
      return;
    }
    dispatch(event, payload);
  }

  function deliverFrom(stream: EventSource, event: string): void {
    stream.addEventListener(event, (message) => {
      const data = (message as MessageEvent<string>).data;
      shared?.pass(event, data);
      deliver(event, data);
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
          // Another tab holds the stream; it opens it again and says so.
          if (names.size === 0 || (shared && !shared.leading())) {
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
      if (shared && !(await shared.leads())) {
        names.add(event);
        await shared.ask([event]);
        return;
      }
      const ready = openStream();
      addName(event);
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

type TabMessage =
  | { kind: 'want'; from: string; id: number; names: string[] }
  | { kind: 'ready'; to: string; id: number; error?: string }
  | { kind: 'event'; event: string; data: string }
  | { kind: 'state'; state: BackendState }
  | { kind: 'leader' };

interface StreamHolder {
  /** This tab becomes the holder of the stream. */
  lead(): void;
  /** (Holder) Another tab wants these events; resolves once the stream carries them. */
  want(names: string[]): Promise<void>;
  /** (Other tabs) An event the holder received. */
  deliver(event: string, data: string): void;
  /** (Other tabs) The back end's state as the holder sees it. */
  state(state: BackendState): void;
}

interface SharedStream {
  /** Whether this tab holds the stream; settles once that is decided. */
  leads(): Promise<boolean>;
  leading(): boolean;
  /** Asks the holder for events; resolves once its stream carries them. */
  ask(names: string[]): Promise<void>;
  /** (Holder) Hands an event on to the other tabs. */
  pass(event: string, data: string): void;
  /** (Holder) Tells the other tabs the back end's state. */
  tellState(state: BackendState): void;
}

/**
 * The tabs of one back end share one event stream: a browser keeps only six connections per
 * host, and a stream per tab would leave a sixth tab (and every reload) waiting for one. The tab
 * holding a Web Lock keeps the stream and hands each event on over a BroadcastChannel; when it
 * closes, the lock passes to another tab, which opens the stream for everyone that still listens.
 * Null where the browser has neither, which leaves each tab its own stream.
 */
function shareStream(win: Window, token: string | null, holder: StreamHolder): SharedStream | null {
  const locks = win.navigator?.locks;
  if (!locks || typeof BroadcastChannel === 'undefined') return null;
  const channel = new BroadcastChannel(`tessaroke-events:${token ?? ''}`);
  const me = Math.random().toString(36).slice(2);
  const lockName = `tessaroke-event-stream:${token ?? ''}`;
  let leader = false;
  let decided: Promise<boolean> | null = null;
  // Names this tab asked for, so that a new holder can be told them all.
  const asked = new Set<string>();
  let nextId = 0;
  const waiting = new Map<number, { resolve: () => void; reject: (error: string) => void }>();
  const post = (message: TabMessage) => channel.postMessage(message);

  function becomeLeader(): Promise<never> {
    leader = true;
    holder.lead();
    // Every open question is this tab's own to answer now.
    void holder.want([...asked]).then(
      () => settleAll(),
      (error: unknown) => settleAll(errorText(error)),
    );
    post({ kind: 'leader' });
    // Held until the tab closes.
    return new Promise<never>(() => {});
  }

  function settleAll(error?: string): void {
    for (const [id, wait] of waiting) {
      waiting.delete(id);
      if (error === undefined) wait.resolve();
      else wait.reject(error);
    }
  }

  channel.onmessage = (message: MessageEvent<TabMessage>) => {
    const data = message.data;
    if (leader) {
      if (data.kind === 'want') {
        const reply = (error?: string) =>
          post({ kind: 'ready', to: data.from, id: data.id, ...(error !== undefined && { error }) });
        holder.want(data.names).then(
          () => reply(),
          (error: unknown) => reply(errorText(error)),
        );
      }
      return;
    }
    switch (data.kind) {
      case 'event':
        holder.deliver(data.event, data.data);
        break;
      case 'state':
        holder.state(data.state);
        break;
      case 'ready': {
        if (data.to !== me) break;
        const wait = waiting.get(data.id);
        waiting.delete(data.id);
        if (data.error === undefined) wait?.resolve();
        else wait?.reject(data.error);
        break;
      }
      case 'leader':
        // A new holder: it learns what this tab listens to, and answers what was still open.
        if (asked.size > 0) post({ kind: 'want', from: me, id: -1, names: [...asked] });
        for (const id of waiting.keys()) post({ kind: 'want', from: me, id, names: [...asked] });
        break;
    }
  };

  return {
    leads() {
      decided ??= new Promise<boolean>((resolve) => {
        void locks.request(lockName, { ifAvailable: true }, (lock) => {
          if (lock) {
            resolve(true);
            return becomeLeader();
          }
          resolve(false);
          // In line for the stream when its holder closes.
          void locks.request(lockName, () => becomeLeader());
          return undefined;
        });
      });
      return decided.then(() => leader);
    },
    leading: () => leader,
    ask(names) {
      for (const name of names) asked.add(name);
      if (leader) return holder.want(names);
      const id = nextId++;
      return new Promise<void>((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        post({ kind: 'want', from: me, id, names });
      });
    },
    pass(event, data) {
      if (leader) post({ kind: 'event', event, data });
    },
    tellState(state) {
      if (leader) post({ kind: 'state', state });
    },
  };
}
