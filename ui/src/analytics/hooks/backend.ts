// The engine's view of the back end, over the shell's commands; the queries the engine makes stale.
import { QueryClientContext } from '@tanstack/react-query';
import { useCallback, useContext, useEffect, useRef } from 'react';
import { executeSql, getSessionContent, getSessionContentRequest, getSessionGitDiff } from '../../shell/commands';
import type { ProviderId } from '../../shell/records';
import type { AnalyticsBackend } from '../store/backend';

export const shellBackend: AnalyticsBackend = {
  executeSql: (sql, params) => executeSql(sql, params),
  getSessionContent: ({ provider, filePath, sessionId }) =>
    getSessionContent({ provider: provider as ProviderId, filePath, sessionId }),
  sessionContentRequest: ({ provider, filePath, sessionId }) =>
    getSessionContentRequest({ provider: provider as ProviderId, filePath, sessionId }),
  getSessionGitDiff: (args) => getSessionGitDiff(args),
};

// A backlog of sessions getting their metrics would otherwise read every list again after each one.
export const LIST_REFRESH_MS = 2000;
/**
 * A window is also this many times as long as the last refresh took: a list of thousands of
 * sessions takes the back end a while to read, and refreshing it back to back would leave the
 * backlog (and the page) little time of their own.
 */
export const LIST_REFRESH_SHARE = 5;

/** The lists' current window: its closing timer once they are read, whether a change waits for it, and whether to close it early. */
interface ListWindow {
  timer: ReturnType<typeof setTimeout> | undefined;
  again: boolean;
  hurry: boolean;
}

/**
 * Marks the session's metrics and metadata stale at once, and the lists at most once per
 * window (the first change at once, later ones together at the end of the window); a window is
 * LIST_REFRESH_MS, or LIST_REFRESH_SHARE times the last refresh when that is longer. A change
 * that comes `settled` (the last of a backlog) ends the window as soon as the lists are read,
 * so the page does not show them short of it for a window's length. Without a query cache it
 * does nothing.
 */
export function useInvalidateSession(): (sessionId: string, settled?: boolean) => void {
  const client = useContext(QueryClientContext);
  const listWindow = useRef<ListWindow | undefined>(undefined);
  useEffect(
    () => () => {
      if (listWindow.current) clearTimeout(listWindow.current.timer);
      listWindow.current = undefined;
    },
    [client],
  );
  return useCallback(
    (sessionId: string, settled = false) => {
      if (!client) return;
      for (const queryKey of [['session-metrics', sessionId], ['session-metadata', sessionId]])
        void client.invalidateQueries({ queryKey });
      const refresh = (): void => {
        const current: ListWindow = { timer: undefined, again: false, hurry: false };
        listWindow.current = current;
        const started = Date.now();
        const close = () => {
          if (listWindow.current !== current) return;
          if (current.hurry) {
            listWindow.current = undefined;
            refresh();
            return;
          }
          const wait = Math.max(LIST_REFRESH_MS, LIST_REFRESH_SHARE * (Date.now() - started));
          current.timer = setTimeout(() => {
            if (listWindow.current !== current) return;
            listWindow.current = undefined;
            if (current.again) refresh();
          }, wait);
        };
        // The window opens once the lists are read again, so it is timed on what that took.
        void client.invalidateQueries({ queryKey: ['local-sessions'] }).then(close, close);
      };
      const open = listWindow.current;
      if (!open) {
        refresh();
        return;
      }
      open.again = true;
      if (!settled) return;
      if (open.timer === undefined) {
        open.hurry = true;  // still reading: once read, the lists are read again at once
        return;
      }
      clearTimeout(open.timer);
      listWindow.current = undefined;
      refresh();
    },
    [client],
  );
}
