// The engine's view of the back end, over the shell's commands; the queries the engine makes stale.
import { QueryClientContext } from '@tanstack/react-query';
import { useCallback, useContext, useEffect, useRef } from 'react';
import { executeSql, getSessionContent, getSessionGitDiff } from '../../shell/commands';
import type { ProviderId } from '../../shell/records';
import type { AnalyticsBackend } from '../store/backend';

export const shellBackend: AnalyticsBackend = {
  executeSql: (sql, params) => executeSql(sql, params),
  getSessionContent: ({ provider, filePath, sessionId }) =>
    getSessionContent({ provider: provider as ProviderId, filePath, sessionId }),
  getSessionGitDiff: (args) => getSessionGitDiff(args),
};

// A backlog of sessions getting their metrics would otherwise read every list again after each one.
export const LIST_REFRESH_MS = 2000;

/**
 * Marks the session's metrics and metadata stale at once, and the lists at most once per
 * LIST_REFRESH_MS (the first change at once, later ones together at the end of the window);
 * without a query cache it does nothing.
 */
export function useInvalidateSession(): (sessionId: string) => void {
  const client = useContext(QueryClientContext);
  const listWindow = useRef<{ timer: ReturnType<typeof setTimeout>; again: boolean } | undefined>(undefined);
  useEffect(
    () => () => {
      if (listWindow.current) clearTimeout(listWindow.current.timer);
      listWindow.current = undefined;
    },
    [client],
  );
  return useCallback(
    (sessionId: string) => {
      if (!client) return;
      for (const queryKey of [['session-metrics', sessionId], ['session-metadata', sessionId]])
        void client.invalidateQueries({ queryKey });
      if (listWindow.current) {
        listWindow.current.again = true;
        return;
      }
      void client.invalidateQueries({ queryKey: ['local-sessions'] });
      const open = (): void => {
        const current = {
          again: false,
          timer: setTimeout(() => {
            listWindow.current = undefined;
            if (!current.again) return;
            void client.invalidateQueries({ queryKey: ['local-sessions'] });
            open();
          }, LIST_REFRESH_MS),
        };
        listWindow.current = current;
      };
      open();
    },
    [client],
  );
}
