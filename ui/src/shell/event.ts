import { invoke, transport } from './core';
import { activate, addListener, type EventRecord, removeListener } from './registry';

export type Event<T> = EventRecord<T>;
export type EventCallback<T> = (event: Event<T>) => void;
/** Stops delivery at once and tells the back end; calling it again does nothing. */
export type UnlistenFn = () => Promise<void>;

export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const { handlerId, listener } = addListener(event, handler as EventCallback<unknown>);
  let eventId: number;
  try {
    await transport().subscribe(event);
    eventId = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
  } catch (error) {
    removeListener(event, handlerId);
    throw error;
  }
  activate(event, listener, eventId);
  return async () => {
    if (!removeListener(event, handlerId)) return;
    await invoke<null>('plugin:event|unlisten', { event, eventId });
  };
}

export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let fired = false;
  let unlisten: UnlistenFn | null = null;
  const stop = () => {
    unlisten?.().catch((error: unknown) => console.error(`Unlisten of ${event} failed:`, error));
  };
  unlisten = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    // An event that came in while listen was still waiting is delivered before unlisten exists.
    stop();
    handler(e);
  });
  if (fired) stop();
  return unlisten;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke<null>('plugin:event|emit', { event, payload });
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke<null>('plugin:event|emit_to', { target: { kind: 'WebviewWindow', label: target }, event, payload });
}
