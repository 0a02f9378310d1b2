// The viewer's reads: the session row, its project, its metrics, the events that make them stale,
// and the validation of the transcript text the content query already holds.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useMemo, useState } from 'react';
import type { FileResult } from '../../analytics';
import { errorText } from '../../lib/errors';
import { useBackendEvent } from '../../lib/events';
import { SESSION_METRICS_SQL, VIEWER_PROJECT_SQL, VIEWER_SESSION_SQL } from '../../lib/sql';
import { executeSql, getSessionContent, onSessionSynced, onSessionSyncFailed, onSessionUpdated, type ProviderId } from '../../shell';
import { checkContent, type Checked } from '../transcript/content';
import { sessionKeys } from './keys';
import { metricsRecord, type SessionMetricsRecord } from './metrics-record';
import { refreshAfterRead } from './refresh';
import { sessionProject, viewerSession, type SessionProject, type ViewerSession } from './session-record';

export function useViewerSession(sessionId: string | undefined) {
  return useQuery<ViewerSession>({
    queryKey: sessionKeys.metadata(sessionId ?? ''),
    enabled: Boolean(sessionId),
    queryFn: async () => {
      const [row] = await executeSql(VIEWER_SESSION_SQL, [sessionId]);
      if (!row) throw new Error('Session not found');
      return viewerSession(row);
    },
  });
}

export function useSessionProject(sessionId: string | undefined) {
  return useQuery<SessionProject | null>({
    queryKey: sessionKeys.project(sessionId ?? ''),
    enabled: Boolean(sessionId),
    queryFn: async () => {
      const [row] = await executeSql(VIEWER_PROJECT_SQL, [sessionId]);
      return row ? sessionProject(row) : null;
    },
  });
}

/** The session's newest metrics row; none when there is none or the read keeps failing. */
export function useSessionMetrics(sessionId: string | undefined) {
  const query = useQuery<SessionMetricsRecord | null>({
    queryKey: sessionKeys.metrics(sessionId ?? ''),
    enabled: Boolean(sessionId),
    queryFn: async () => {
      const [row] = await executeSql(SESSION_METRICS_SQL, [sessionId]);
      return row ? metricsRecord(row) : null;
    },
  });
  return { metrics: query.data ?? null, loading: query.isLoading };
}

/**
 * Upload and update events of this session make its row and transcript stale and mark that new
 * changes exist; `onChange` is told so the Changes tab can show it.
 */
export function useSessionEvents(sessionId: string | undefined, onChange: () => void): void {
  const client = useQueryClient();
  const handle = useCallback(
    (id: string) => {
      if (!sessionId || id !== sessionId) return;
      void client.invalidateQueries({ queryKey: sessionKeys.metadata(sessionId) });
      void refreshAfterRead(client, sessionKeys.content(sessionId));
      onChange();
      void client.invalidateQueries({ queryKey: sessionKeys.gitDiffStats(sessionId) });
    },
    [client, sessionId, onChange],
  );
  useBackendEvent(onSessionSynced, handle, 'Failed to listen for session-synced:');
  useBackendEvent(onSessionSyncFailed, handle, 'Failed to listen for session-sync-failed:');
  useBackendEvent(onSessionUpdated, handle, 'Failed to listen for session-updated:');
}

export type ValidationStatus = 'valid' | 'warnings' | 'errors' | 'unknown' | 'loading';

export interface Validation {
  status: ValidationStatus;
  result: FileResult | null;
  error: string | null;
  running: boolean;
  revalidate: () => void;
}

export function statusOf(result: FileResult): Exclude<ValidationStatus, 'unknown' | 'loading'> {
  if (!result.valid) return 'errors';
  return (result.sessionResult?.warnings.length ?? 0) > 0 ? 'warnings' : 'valid';
}

/**
 * The check runs on the text the content query read (`checked`, when the query made it already);
 * only "Re-validate" reads the file again. Without the inputs (no transcript file) the status is
 * "unknown".
 */
export function useValidation(
  session: Pick<ViewerSession, 'sessionId' | 'provider' | 'filePath'> | undefined,
  content: string | null,
  contentLoading: boolean,
  checked: Checked | null = null,
): Validation {
  const fromQuery = useMemo(() => (content === null ? null : (checked ?? checkContent(content))), [content, checked]);
  const [again, setAgain] = useState<{ base: string | null; result: FileResult | null; error: string | null } | null>(null);
  const [running, setRunning] = useState(false);
  const known = Boolean(session?.filePath && session.provider && session.sessionId);

  const revalidate = useCallback(() => {
    if (!session?.filePath) return;
    setRunning(true);
    getSessionContent({ provider: session.provider as ProviderId, filePath: session.filePath, sessionId: session.sessionId })
      .then(
        (text) => setAgain({ base: content, ...checkContent(text) }),
        (error: unknown) => {
          console.error('Validation failed:', error);
          setAgain({ base: content, result: null, error: errorText(error) });
        },
      )
      .finally(() => setRunning(false));
  }, [session?.filePath, session?.provider, session?.sessionId, content]);

  // A new read of the content query replaces an earlier re-validation.
  const current = again && again.base === content ? again : fromQuery;
  let status: ValidationStatus;
  if (!known) status = 'unknown';
  else if (running || (contentLoading && !current)) status = 'loading';
  else if (!current?.result) status = 'unknown';
  else status = statusOf(current.result);
  return { status, result: current?.result ?? null, error: current?.error ?? null, running, revalidate };
}
