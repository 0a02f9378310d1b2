import { useEffect, useState } from 'react';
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

// A list screen asks for every one of its sessions on each render: thousands of end times,
// parsed once each rather than on every render. The texts are the sessions' own, so the cache
// is as large as the lists; it starts over should it ever hold far more.
const parsedTimes = new Map<string, number>();
const PARSED_TIMES_LIMIT = 100_000;

function parsedTime(text: string): number {
  let ms = parsedTimes.get(text);
  if (ms === undefined) {
    if (parsedTimes.size >= PARSED_TIMES_LIMIT) parsedTimes.clear();
    ms = Date.parse(text);
    parsedTimes.set(text, ms);
  }
  return ms;
}

interface ActiveSessionsState {
  /** Session id → when it was last seen changing, epoch milliseconds. */
  activeSessions: Record<string, number>;
  activeSessionTimeout: number;
  /** Recently changed, or ended (ISO text) less than the timeout ago. */
  isSessionActive: (sessionId: string, endTime?: string | null) => boolean;
  /** Until when (epoch milliseconds) the session stays active, or null when it is not. */
  activeUntil: (sessionId: string, endTime?: string | null) => number | null;
  markSessionActive: (sessionId: string) => void;
  cleanupInactiveSessions: () => void;
}

export const useActiveSessionsStore = create<ActiveSessionsState>()((set, get) => ({
  activeSessions: {},
  activeSessionTimeout,
  isSessionActive: (sessionId, endTime) => get().activeUntil(sessionId, endTime) !== null,
  activeUntil: (sessionId, endTime) => {
    const now = Date.now();
    const marked = get().activeSessions[sessionId];
    const ended = endTime ? parsedTime(endTime) : NaN;
    const until = Math.max(marked ?? -Infinity, Number.isNaN(ended) ? -Infinity : ended) + activeSessionTimeout;
    return until > now ? until : null;
  },
  markSessionActive: (sessionId) =>
    set((state) => ({ activeSessions: { ...state.activeSessions, [sessionId]: Date.now() } })),
  cleanupInactiveSessions: () =>
    set((state) => {
      const now = Date.now();
      const kept = Object.entries(state.activeSessions).filter(([, marked]) => now - marked < activeSessionTimeout);
      // Nothing expired: the same state, so no screen renders again for it.
      if (kept.length === Object.keys(state.activeSessions).length) return state;
      return { activeSessions: Object.fromEntries(kept) };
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

/** Renders the caller again once `until` (epoch milliseconds) has passed; null schedules nothing. */
function useRenderAt(until: number | null): void {
  const [, setPassed] = useState(0);
  useEffect(() => {
    if (until === null) return;
    const timer = setTimeout(() => setPassed((count) => count + 1), Math.max(0, until - Date.now()) + 1);
    return () => clearTimeout(timer);
  }, [until]);
}

/**
 * For a screen that draws LIVE badges on `sessions`: renders it again as activity marks change
 * and when the first badge is due to go out, never on a clock, so a quiet list stays still.
 * Answers the store's rule for whether a session is live.
 */
export function useLiveBadges(
  sessions: readonly { sessionId: string; sessionEndTime: string | null }[],
): ActiveSessionsState['isSessionActive'] {
  useActiveSessionsStore((state) => state.activeSessions);
  const { isSessionActive, activeUntil } = useActiveSessionsStore.getState();
  useRenderAt(
    sessions.reduce<number | null>((first, session) => {
      const until = activeUntil(session.sessionId, session.sessionEndTime);
      return until !== null && (first === null || until < first) ? until : first;
    }, null),
  );
  return isSessionActive;
}
