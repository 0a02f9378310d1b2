// A project's recent sessions: the shared list query, at most 50 cards, live ones on request.
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { requeueSession, type RequeueTexts } from '../../components/sessions/requeue';
import { SessionCard } from '../../components/sessions/SessionCard';
import type { ProviderIconComponent } from '../../components/sessions/SessionCardParts';
import type { DateFilterValue } from '../../components/sessions/types';
import { useLocalSessions } from '../../components/sessions/useLocalSessions';
import { useQuickRate } from '../../components/useQuickRate';
import { useAuth } from '../../lib/auth';
import { errorText } from '../../lib/errors';
import { useActiveSessionsStore, useActiveSessionTracking, useLiveBadges } from '../../stores/activeSessionsStore';
import { useToastStore } from '../../stores/toastStore';
import { DateFilter } from '../../components/sessions/DateFilter';
import { ErrorAlert, LoadingSpinner } from '../../components/ListStates';

const SHOWN = 50;
const SYNC_ERROR_TOAST_MS = 10_000;
const SYNC_TEXTS: RequeueTexts = {
  start: 'Syncing session...',
  queued: 'Session queued for upload',
  failed: (error) => `Failed to sync: ${error}`,
};

export function ProjectSessionList({ projectId, ProviderIcon }: { projectId: string; ProviderIcon: ProviderIconComponent }) {
  const navigate = useNavigate();
  const { user } = useAuth();
  const toast = useToastStore.getState;
  const [dateFilter, setDateFilter] = useState<DateFilterValue>({ option: 'all' });
  const [activeOnly, setActiveOnly] = useState(false);
  const { sessions, loading, error, refresh } = useLocalSessions({ projectId, dateFilter });
  const quickRate = useQuickRate();
  useActiveSessionTracking();
  const marks = useActiveSessionsStore((state) => state.activeSessions);
  const isSessionActive = useLiveBadges(sessions);
  const trackedCount = Object.keys(marks).length;

  if (loading)
    return (
      <LoadingSpinner label="Loading sessions" className="py-10" />
    );
  if (error)
    return (
      <ErrorAlert message={error} />
    );
  if (sessions.length === 0 && dateFilter.option === 'all')
    return <p className="py-10 text-center text-base-content/60">No sessions found for this project</p>;

  // The tracker's own rule, so an ended session's stale mark does not list it as live.
  const listed = activeOnly ? sessions.filter((s) => isSessionActive(s.sessionId, s.sessionEndTime)) : sessions;
  const shown = listed.slice(0, SHOWN);
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-3">
        <label className="label cursor-pointer gap-2 text-sm">
          <input
            type="checkbox"
            className="toggle toggle-success toggle-sm"
            checked={activeOnly}
            onChange={(event) => setActiveOnly(event.target.checked)}
          />
          Active Only
          {activeOnly && trackedCount > 0 && <span className="badge badge-success badge-sm">{trackedCount}</span>}
        </label>
        <DateFilter value={dateFilter} onChange={setDateFilter} />
        <span className="ml-auto text-sm text-base-content/60">
          Showing {shown.length} of {listed.length} {listed.length === 1 ? 'session' : 'sessions'}
          {listed.length > SHOWN ? ' (most recent)' : ''}
        </span>
      </div>
      {shown.length === 0 ? (
        <p className="py-10 text-center text-base-content/60">{activeOnly ? 'No active sessions found' : 'No sessions found'}</p>
      ) : (
        shown.map((session) => (
          <SessionCard
            key={session.sessionId}
            session={session}
            isActive={isSessionActive(session.sessionId, session.sessionEndTime)}
            ProviderIcon={ProviderIcon}
            onRate={(rating) =>
              quickRate(session.sessionId, rating).then(
                () => toast().success('Rating saved'),
                (failure: unknown) => toast().error(`Failed to save rating: ${errorText(failure)}`),
              )
            }
            onSync={() => void requeueSession(session.sessionId, { signedIn: user !== null, navigate, texts: SYNC_TEXTS }).finally(refresh)}
            onShowSyncError={() => toast().error(session.syncFailedReason ?? 'Unknown error', SYNC_ERROR_TOAST_MS)}
          />
        ))
      )}
    </div>
  );
}
