// The engine's view of the back end, over the shell's commands; the queries the engine makes stale.
import { QueryClientContext } from '@tanstack/react-query';
import { useCallback, useContext } from 'react';
import { executeSql, getSessionContent, getSessionGitDiff } from '../../shell/commands';
import type { ProviderId } from '../../shell/records';
import type { AnalyticsBackend } from '../store/backend';

export const shellBackend: AnalyticsBackend = {
  executeSql: (sql, params) => executeSql(sql, params),
  getSessionContent: ({ provider, filePath, sessionId }) =>
    getSessionContent({ provider: provider as ProviderId, filePath, sessionId }),
  getSessionGitDiff: (args) => getSessionGitDiff(args),
};

/** Marks the lists and the session's metrics and metadata stale; without a query cache it does nothing. */
export function useInvalidateSession(): (sessionId: string) => void {
  const client = useContext(QueryClientContext);
  return useCallback(
    (sessionId: string) => {
      if (!client) return;
      for (const queryKey of [['local-sessions'], ['session-metrics', sessionId], ['session-metadata', sessionId]])
        void client.invalidateQueries({ queryKey });
    },
    [client],
  );
}
