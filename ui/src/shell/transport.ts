// One contract for both ways of reaching the back end, so callers never know which one is in use.

export type InvokeArgs = Record<string, unknown>;

/** Delivers one back-end event to the local listeners of its name. */
export type DispatchFn = (event: string, payload: unknown) => void;

export interface Transport {
  /** Resolves with the command's result; rejects with the back end's error value, normally a string. */
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  /**
   * The reply's JSON as the bytes that came, undecoded, for a large reply decoded elsewhere (a
   * worker); only where the reply arrives as bytes (browser mode).
   */
  invokeBytes?(cmd: string, args: InvokeArgs): Promise<Uint8Array[]>;
  /** Makes sure events of this name reach the dispatcher; resolves once delivery is in place. */
  subscribe(event: string): Promise<void>;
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
