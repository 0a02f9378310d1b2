import { useEffect } from 'react';
import { create } from 'zustand';
import { useBackendEvent } from '../lib/events';
import { onSessionUpdated } from '../shell';

export const activeSessionTimeout = 120_000;
const CLEANUP_INTERVAL_MS = 30_000;
/** How long after a write of this page its own "session-updated" may still arrive. */
export const OWN_WRITE_GRACE_MS = 3_000;

// Session id → until when its "session-updated" events echo this page's own write (a rating),
// not a transcript change; Infinity while the write runs.
const ownWrites = new Map<string, number>();

/**
 * Runs a write that makes the back end emit "session-updated" for `sessionId` without that
 * echo marking the session active: only transcript changes are activity.
 */
export async function withoutActivity<T>(sessionId: string, write: () => Promise<T>): Promise<T> {
  ownWrites.set(sessionId, Infinity);
  try {
    return await write();
  } finally {
    ownWrites.set(sessionId, Date.now() + OWN_WRITE_GRACE_MS);
  }
}

function isOwnWriteEcho(sessionId: string): boolean {
  const until = ownWrites.get(sessionId);
  if (until === undefined) return false;
  if (Date.now() < until) return true;
  ownWrites.delete(sessionId);
  return false;
}

interface ActiveSessionsState {
  /** Session id → when it was last seen changing, epoch milliseconds. */
  activeSessions: Record<string, number>;
  activeSessionTimeout: number;
  /** Recently changed, or ended (ISO text) less than the timeout ago. */
  isSessionActive: (sessionId: string, endTime?: string | null) => boolean;
  markSessionActive: (sessionId: string) => void;
  cleanupInactiveSessions: () => void;
}

export const useActiveSessionsStore = create<ActiveSessionsState>()((set, get) => ({
  activeSessions: {},
  activeSessionTimeout,
  isSessionActive: (sessionId, endTime) => {
    const now = Date.now();
    const marked = get().activeSessions[sessionId];
    if (marked !== undefined && now - marked < activeSessionTimeout) return true;
    if (!endTime) return false;
    const ended = Date.parse(endTime);
    return !Number.isNaN(ended) && now - ended < activeSessionTimeout;
  },
  markSessionActive: (sessionId) =>
    set((state) => ({ activeSessions: { ...state.activeSessions, [sessionId]: Date.now() } })),
  cleanupInactiveSessions: () =>
    set((state) => {
      const now = Date.now();
      return {
        activeSessions: Object.fromEntries(
          Object.entries(state.activeSessions).filter(([, marked]) => now - marked < activeSessionTimeout),
        ),
      };
    }),
}));

/** Mounted by a screen that shows live badges: marks sessions as their changes arrive. */
export function useActiveSessionTracking(): void {
  useBackendEvent(
    onSessionUpdated,
    (sessionId) => {
      if (!isOwnWriteEcho(sessionId)) useActiveSessionsStore.getState().markSessionActive(sessionId);
    },
    'Failed to listen for session updates:',
  );
  useEffect(() => {
    const timer = setInterval(() => useActiveSessionsStore.getState().cleanupInactiveSessions(), CLEANUP_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);
}
