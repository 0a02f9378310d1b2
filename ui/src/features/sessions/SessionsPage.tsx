// Every recorded session: filters, the 50-card reveal, selection and bulk processing, re-queue.
import { useQueryClient } from '@tanstack/react-query';
import { Play, RefreshCw } from 'lucide-react';
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate, useSearchParams } from 'react-router-dom';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { useProjects } from '../../components/projects/useProjects';
import { requeueSession } from '../../components/sessions/requeue';
import { SessionCard } from '../../components/sessions/SessionCard';
import type { ProviderIconComponent } from '../../components/sessions/SessionCardParts';
import type { DateFilterValue, SessionListEntry } from '../../components/sessions/types';
import { LOCAL_SESSIONS_KEY, useLocalSessions } from '../../components/sessions/useLocalSessions';
import { useQuickRate } from '../../components/useQuickRate';
import { useAuth } from '../../lib/auth';
import { errorText } from '../../lib/errors';
import { useBackendEvent } from '../../lib/events';
import { onSessionSynced, onSessionSyncFailed, onSessionUpdated, type SessionRating } from '../../shell';
import { useActiveSessionsStore, useActiveSessionTracking, useLiveBadges } from '../../stores/activeSessionsStore';
import { useToastStore } from '../../stores/toastStore';
import { ActiveSessionCard } from './ActiveSessionCard';
import { DateFilter } from '../../components/sessions/DateFilter';
import {
  hasAiKey,
  processOneSession,
  runCandidates,
  startBulk,
  stopBulk,
  useProcessingStore,
  type ProcessingMode,
} from './processing';
import { ProcessingModeDialog } from './ProcessingModeDialog';
import { SyncErrorDialog } from './SyncErrorDialog';
import { ACTIVE_FILTER_KEY, asksAllProviders, PROVIDER_FILTER_KEY, readDateFilter, readStored, storeFilters } from './storage';
import { EmptyState, ErrorAlert, LoadingSpinner } from '../../components/ListStates';

export const PAGE_SIZE = 50;

export const PROVIDER_OPTIONS: [string, string][] = [
  ['all', 'All Providers'],
  ['claude-code', 'Claude Code'],
  ['cursor', 'Cursor'],
  ['github-copilot', 'GitHub Copilot'],
  ['opencode', 'OpenCode'],
  ['codex', 'Codex'],
  ['gemini-code', 'Gemini Code'],
];

const invalidateEvents = [onSessionSynced, onSessionSyncFailed, onSessionUpdated];

/** A filter from the address when it has one, and the address parameter written back on change. */
function useAddressFilter(name: string, initial: () => string) {
  const [params, setParams] = useSearchParams();
  const fromAddress = params.get(name);
  const [value, setValue] = useState(() => fromAddress ?? initial());
  useEffect(() => {
    // A parameter that appears takes over; one that goes away leaves the filter as it is.
    if (fromAddress !== null) setValue(fromAddress);
  }, [fromAddress]);
  const choose = (next: string) => {
    setValue(next);
    setParams(
      (current) => {
        const updated = new URLSearchParams(current);
        if (next === 'all') updated.delete(name);
        else updated.set(name, next);
        return updated;
      },
      { replace: true },
    );
  };
  // `setValue` alone changes the filter without the address, for a caller that writes the address once itself.
  return [value, choose, setValue] as const;
}

/** Reveals `PAGE_SIZE` more whenever the marker below the last card comes a tenth into view. */
function useReveal(total: number, resetKey: string) {
  const [count, setCount] = useState(PAGE_SIZE);
  const marker = useRef<HTMLDivElement | null>(null);
  useEffect(() => setCount(PAGE_SIZE), [resetKey]);
  const hidden = count < total;
  useEffect(() => {
    const element = marker.current;
    if (!hidden || !element || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) setCount((shown) => Math.min(shown + PAGE_SIZE, total));
      },
      { threshold: 0.1 },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [hidden, total, count]);
  return { shown: Math.min(count, total), marker };
}

/** `ProviderIcon` comes from the frame, which owns the provider catalog. */
export function SessionsPage({ ProviderIcon }: { ProviderIcon: ProviderIconComponent }) {
  const navigate = useNavigate();
  const client = useQueryClient();
  const toast = useToastStore.getState;
  const { user } = useAuth();
  const location = useLocation();
  const allAsked = asksAllProviders(location.state);
  const [, setParams] = useSearchParams();
  const [provider, setProvider, showProvider] = useAddressFilter('provider', () =>
    allAsked ? 'all' : (readStored(PROVIDER_FILTER_KEY) ?? 'all'),
  );
  useEffect(() => {
    // The list is already open (say on one provider) when "All Sessions" is chosen again.
    if (allAsked) setProvider('all');
  }, [location.key]);
  const [project, setProject, showProject] = useAddressFilter('project', () => 'all');
  const [dateFilter, setDateFilter] = useState<DateFilterValue>(readDateFilter);
  const [activeOnly, setActiveOnly] = useState(() => readStored(ACTIVE_FILTER_KEY) === 'true');
  useEffect(() => storeFilters({ provider, dateFilter, activeOnly }), [provider, dateFilter, activeOnly]);

  const { projects } = useProjects();
  // The list follows a filter in a render of its own, which yields to the page between cards:
  // drawing dozens of cards at once in answer to the choice would hold up everything else.
  const listProvider = useDeferredValue(provider);
  const listProject = useDeferredValue(project);
  const listDateFilter = useDeferredValue(dateFilter);
  const { sessions, loading, error, refresh } = useLocalSessions({
    provider: listProvider === 'all' ? undefined : listProvider,
    projectId: listProject === 'all' ? undefined : listProject,
    dateFilter: listDateFilter,
  });
  const refetch = useCallback(() => void client.invalidateQueries({ queryKey: [LOCAL_SESSIONS_KEY] }), [client]);

  useActiveSessionTracking();
  const isSessionActive = useLiveBadges(sessions);
  for (const subscribe of invalidateEvents) useBackendEvent(subscribe, refetch, 'Failed to listen for session changes:');

  // Of the filters the list shows, so its texts match what is listed while it catches up.
  const filtered = listProvider !== 'all' || listProject !== 'all' || listDateFilter.option !== 'all';
  const clearFilters = () => {
    showProvider('all');
    showProject('all');
    setDateFilter({ option: 'all' });
    // One write of the address: two in a row would each start from the same old parameters.
    setParams(
      (current) => {
        const updated = new URLSearchParams(current);
        updated.delete('provider');
        updated.delete('project');
        return updated;
      },
      { replace: true },
    );
  };

  const activeSessions = sessions.filter((session) => isSessionActive(session.sessionId, session.sessionEndTime));
  const showActive = activeOnly && activeSessions.length > 0;
  const shownList = showActive ? activeSessions : sessions;
  const { shown, marker } = useReveal(shownList.length, JSON.stringify([listProvider, listProject, listDateFilter, activeOnly]));
  const revealed = shownList.slice(0, shown);

  const { processingSessionId, mode, selectionMode, selected, bulk } = useProcessingStore();
  const setStore = useProcessingStore.setState;
  const [modeDialogOpen, setModeDialogOpen] = useState(false);
  const [confirm, setConfirm] = useState<{ count: number; withAi: boolean } | null>(null);
  const [syncError, setSyncError] = useState<{ sessionId: string; error: string } | null>(null);
  const quickRate = useQuickRate();

  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const selectable = revealed.filter((session) => session.assessmentStatus !== 'completed');
  const allVisibleSelected = selectable.length > 0 && selected.length === selectable.length;
  const selectedListed = sessions.filter((session) => selectedSet.has(session.sessionId));

  const processOne = (session: SessionListEntry) => void processOneSession(session, { mode: 'full', refetch });
  const requeue = (sessionId: string) =>
    void requeueSession(sessionId, { signedIn: user !== null, navigate }).finally(refetch);
  const rate = (sessionId: string, rating: SessionRating) =>
    void quickRate(sessionId, rating).then(
      () => toast().success('Rating saved!'),
      (failure: unknown) => toast().error(`Failed to save rating: ${errorText(failure)}`),
    );

  const processSelected = async () => {
    const candidates = runCandidates(selectedListed, mode);
    if (candidates.length === 0) {
      toast().info(
        mode === 'core' ? 'No sessions selected.' : 'No sessions selected or all selected sessions already have AI processing.',
      );
      return;
    }
    setConfirm({ count: candidates.length, withAi: mode === 'full' && (await hasAiKey().catch(() => false)) });
  };
  const chooseMode = (chosen: ProcessingMode) => {
    setModeDialogOpen(false);
    const candidates = runCandidates(sessions, chosen);
    if (candidates.length === 0) {
      toast().info('All sessions already processed.');
      return;
    }
    setStore({ mode: chosen, selected: candidates.map((session) => session.sessionId), selectionMode: true });
    void startBulk(candidates, chosen, refetch);
  };
  const cancelConfirm = () => {
    setConfirm(null);
    setStore({ bulk: { running: false, current: 0, total: 0 }, processingSessionId: null });
    refetch();
  };
  const leaveSelection = () => {
    stopBulk();
    refetch();
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <h1 className="text-2xl font-bold">Sessions</h1>
        <button
          type="button"
          className="btn btn-sm btn-ghost"
          onClick={() => {
            useActiveSessionsStore.setState({ activeSessions: {} });
            void refresh();
          }}
        >
          <RefreshCw size={16} /> Refresh
        </button>
      </div>

      <div className="flex flex-wrap items-center gap-3">
        <select
          className="select select-sm select-bordered w-auto"
          aria-label="Provider filter"
          value={provider}
          onChange={(event) => setProvider(event.target.value)}
        >
          {PROVIDER_OPTIONS.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
        <select
          className="select select-sm select-bordered w-auto max-w-64"
          aria-label="Project filter"
          value={project}
          onChange={(event) => setProject(event.target.value)}
        >
          <option value="all">All Projects</option>
          {projects.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {entry.name}
            </option>
          ))}
          {project !== 'all' && !projects.some((entry) => entry.id === project) && (
            <option value={project}>{project}</option>
          )}
        </select>
        <DateFilter value={dateFilter} onChange={setDateFilter} />
        <label className="label cursor-pointer gap-2 text-sm">
          <input
            type="checkbox"
            className="toggle toggle-success toggle-sm"
            checked={activeOnly}
            disabled={activeSessions.length === 0}
            onChange={(event) => setActiveOnly(event.target.checked)}
          />
          Active Only
        </label>
      </div>

      {sessions.length > 0 && (
        <div className="flex flex-wrap items-center gap-2 rounded-box bg-base-100 p-2 shadow-sm">
          {!selectionMode ? (
            <>
              <button type="button" className="btn btn-sm" onClick={() => setStore({ selectionMode: true })}>
                Select
              </button>
              <button type="button" className="btn btn-sm btn-primary" disabled={bulk.running} onClick={() => setModeDialogOpen(true)}>
                <Play size={14} /> Process All
              </button>
            </>
          ) : (
            <>
              <label className="label cursor-pointer gap-2 px-2 text-sm">
                <input
                  type="checkbox"
                  className="checkbox checkbox-sm"
                  checked={allVisibleSelected}
                  onChange={(event) =>
                    setStore({ selected: event.target.checked ? selectable.map((session) => session.sessionId) : [] })
                  }
                />
                {selected.length > 0 ? `${selected.length} selected` : 'Select All Visible'}
              </label>
              <button
                type="button"
                className="btn btn-sm btn-primary"
                disabled={selected.length === 0 || bulk.running}
                onClick={() => void processSelected()}
              >
                {bulk.running ? (
                  <>
                    <span className="loading loading-spinner loading-xs" /> Processing ({bulk.current}/{bulk.total})
                  </>
                ) : (
                  `Process Selected (${selected.length})`
                )}
              </button>
              <button type="button" className="btn btn-sm btn-ghost" onClick={leaveSelection}>
                Cancel
              </button>
            </>
          )}
        </div>
      )}

      {loading ? (
        <LoadingSpinner label="Loading sessions" />
      ) : error ? (
        <ErrorAlert message={error} />
      ) : sessions.length === 0 ? (
        filtered ? (
          <EmptyState
            title="No sessions match the filters"
            text="No recorded session matches the provider, project or date chosen above."
            action={{ label: 'Clear filters', onClick: clearFilters }}
          />
        ) : (
          <EmptyState title="No sessions found" text="Sessions will appear here as they're detected by the file watchers" />
        )
      ) : (
        <div className="flex flex-col gap-3">
          {revealed.map((session) => {
            const active = isSessionActive(session.sessionId, session.sessionEndTime);
            const processing =
              processingSessionId === session.sessionId || (bulk.running && selectedSet.has(session.sessionId));
            const actions = {
              onProcess:
                session.assessmentStatus !== 'completed' && !selectionMode ? () => processOne(session) : undefined,
              onRate: (rating: SessionRating) => rate(session.sessionId, rating),
              onSync: () => requeue(session.sessionId),
              onShowSyncError: () => setSyncError({ sessionId: session.sessionId, error: session.syncFailedReason ?? '' }),
            };
            return showActive ? (
              <ActiveSessionCard
                key={session.sessionId}
                session={session}
                isActive={active}
                processing={processing}
                ProviderIcon={ProviderIcon}
                {...actions}
              />
            ) : (
              <SessionCard
                key={session.sessionId}
                session={session}
                isActive={active}
                selected={selectedSet.has(session.sessionId)}
                processing={processing}
                ProviderIcon={ProviderIcon}
                onSelect={
                  selectionMode
                    ? (tick) =>
                        setStore((state) => ({
                          selected: tick
                            ? [...state.selected.filter((id) => id !== session.sessionId), session.sessionId]
                            : state.selected.filter((id) => id !== session.sessionId),
                        }))
                    : undefined
                }
                {...actions}
              />
            );
          })}
          {shown < shownList.length ? (
            // No spinner: the marker waits below the fold for as long as the list is open, and an
            // endless animation there repaints the page many times a second while nothing changes.
            <div ref={marker} className="flex items-center justify-center gap-2 py-6 text-base-content/60">
              Loading more... ({shown} of {shownList.length})
            </div>
          ) : (
            shownList.length > PAGE_SIZE && (
              <p className="py-4 text-center text-sm text-base-content/60">All {shownList.length} sessions loaded</p>
            )
          )}
        </div>
      )}

      <ProcessingModeDialog
        isOpen={modeDialogOpen}
        count={sessions.length}
        onChoose={chooseMode}
        onCancel={() => setModeDialogOpen(false)}
      />
      <ConfirmDialog
        isOpen={confirm !== null}
        variant="info"
        title={mode === 'core' ? 'Process Sessions (Core Metrics)' : 'Process Sessions (Full Processing)'}
        message={
          mode === 'core'
            ? `Process ${confirm?.count ?? 0} session(s) with core metrics only? This may take a few minutes.`
            : `Process ${confirm?.count ?? 0} session(s) with full processing${confirm?.withAi ? ' (including AI)' : ''}? This may take a few minutes.`
        }
        confirmText="Process"
        cancelText="Cancel"
        onConfirm={() => {
          setConfirm(null);
          void startBulk(runCandidates(selectedListed, mode), mode, refetch);
        }}
        onCancel={cancelConfirm}
      />
      <SyncErrorDialog
        value={syncError}
        onRetry={(sessionId) => {
          setSyncError(null);
          requeue(sessionId);
        }}
        onClose={() => setSyncError(null)}
      />
    </div>
  );
}
