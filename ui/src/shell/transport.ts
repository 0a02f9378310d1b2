// One contract for both ways of reaching the back end, so callers never know which one is in use.

import type { CommandRequest } from '../lib/reply-bytes';

export type { CommandRequest };

export type InvokeArgs = Record<string, unknown>;

/** Delivers one back-end event to the local listeners of its name. */
export type DispatchFn = (event: string, payload: unknown) => void;

/**
 * Whether the back end answers: "stopped" when nothing does at the page's address, "token-changed"
 * when one does but refuses the page's token (it was started anew with another one).
 */
export type BackendState = 'connected' | 'stopped' | 'token-changed';

export interface Transport {
  /** Resolves with the command's result; rejects with the back end's error value, normally a string. */
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  /**
   * The command as a request another thread of the page (a worker) can send itself, so that a
   * large reply never passes the page's own thread; only where commands are requests (browser mode).
   */
  commandRequest?(cmd: string, args: InvokeArgs): CommandRequest;
  /** Makes sure events of this name reach the dispatcher; resolves once delivery is in place. */
  subscribe(event: string): Promise<void>;
  /**
   * Reports each change of the back end's state; only where the transport can see the back end
   * go (browser mode: the page outlives it). Answers the function that stops the reports.
   */
  watchState?(listener: (state: BackendState) => void): () => void;
  /**
   * Resolves once a back end answers at the page's address, asking at a modest pace meanwhile
   * (and reporting the state it finds); only where the page can outlive its back end.
   */
  answered?(): Promise<void>;
}

export interface NativeMessageHandler {
  postMessage(message: { cmd: string; args: InvokeArgs }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tessaroke?: NativeMessageHandler } };
    __TESSAROKE__?: { dispatch: DispatchFn };
  }
}
