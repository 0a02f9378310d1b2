import { createBrowserTransport } from './browser';
import { createNativeTransport } from './native';
import { dispatch } from './registry';
import type { BackendState, CommandRequest, InvokeArgs, Transport } from './transport';

// The back end delivers native-window events by calling this global.
window.__TESSAROKE__ = { dispatch };

let current: Transport | null = null;

/** True in a plain browser tab (browser mode), false in the native window. */
export const inBrowser = (): boolean => !window.webkit?.messageHandlers?.tessaroke;

/** The native window registers its message handler before any page script runs; without it we are in a browser. */
export function transport(): Transport {
  if (!current) {
    const handler = window.webkit?.messageHandlers?.tessaroke;
    current = handler ? createNativeTransport(handler) : createBrowserTransport(window, dispatch);
  }
  return current;
}

/** The command as a request a worker can send itself, or null where the transport has no such form. */
export function commandRequest(cmd: string, args: InvokeArgs = {}): CommandRequest | null {
  return transport().commandRequest?.(cmd, args) ?? null;
}

/** Runs a back-end command; rejects with the back end's error value (normally a string) unchanged. */
export function invoke<T>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

/** Calls `listener` on each change of the back end's state, where the transport can tell; answers the stop. */
export function onBackendState(listener: (state: BackendState) => void): () => void {
  return transport().watchState?.(listener) ?? (() => {});
}

/** Resolves once the back end answers; at once where the page cannot outlive it (the native window). */
export function backendAnswered(): Promise<void> {
  return transport().answered?.() ?? Promise.resolve();
}
