// Local listeners by event name. Both transports feed events in here, so delivery is the same
// whichever one is in use.

export interface EventRecord<T> {
  event: string;
  id: number;
  payload: T;
}

export interface Listener {
  handler: (e: EventRecord<unknown>) => void;
  /** The back end's id for this listener; unknown until its listen command has answered. */
  eventId: number | null;
  /** Events that arrived before the id was known, delivered once it is. */
  pending: unknown[];
}

const listeners = new Map<string, Map<number, Listener>>();
let nextHandlerId = 1;

export function addListener(event: string, handler: Listener['handler']): { handlerId: number; listener: Listener } {
  const handlerId = nextHandlerId++;
  const listener: Listener = { handler, eventId: null, pending: [] };
  let byId = listeners.get(event);
  if (!byId) {
    byId = new Map();
    listeners.set(event, byId);
  }
  byId.set(handlerId, listener);
  return { handlerId, listener };
}

export function removeListener(event: string, handlerId: number): boolean {
  const byId = listeners.get(event);
  if (!byId?.delete(handlerId)) return false;
  if (byId.size === 0) listeners.delete(event);
  return true;
}

function deliver(listener: Listener, event: string, payload: unknown): void {
  try {
    listener.handler({ event, id: listener.eventId as number, payload });
  } catch (error) {
    // One failing screen must not keep the event from the others.
    console.error(`Listener of ${event} failed:`, error);
  }
}

export function dispatch(event: string, payload: unknown): void {
  const byId = listeners.get(event);
  if (!byId) return;
  for (const listener of [...byId.values()]) {
    if (listener.eventId === null) listener.pending.push(payload);
    else deliver(listener, event, payload);
  }
}

/** Records the back end's id and hands over whatever arrived while waiting for it. */
export function activate(event: string, listener: Listener, eventId: number): void {
  listener.eventId = eventId;
  const pending = listener.pending;
  listener.pending = [];
  for (const payload of pending) deliver(listener, event, payload);
}
