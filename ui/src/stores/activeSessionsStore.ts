import { useEffect } from 'react';
import { create } from 'zustand';
import { useBackendEvent } from '../lib/events';
import { onSessionUpdated } from '../shell';

export const activeSessionTimeout = 120_000;
const CLEANUP_INTERVAL_MS = 30_000;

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
    (sessionId) => useActiveSessionsStore.getState().markSessionActive(sessionId),
    'Failed to listen for session updates:',
  );
  useEffect(() => {
    const timer = setInterval(() => useActiveSessionsStore.getState().cleanupInactiveSessions(), CLEANUP_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);
}
