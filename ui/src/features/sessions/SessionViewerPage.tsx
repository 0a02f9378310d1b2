import { useQueryClient } from '@tanstack/react-query';
import { ArrowLeft, BarChart3, FileCode2, FolderOpen, GitCompare, ListTodo, MessageSquare, Workflow, type LucideIcon } from 'lucide-react';
import { startTransition, useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useNavigate, useParams } from 'react-router-dom';
import { useChangesBadge, useContextBadge } from '../../components/changes/queries';
import { SessionChangesTab, SessionContextTab } from '../../components/changes/SessionTabs';
import { SessionHeader } from '../../components/SessionHeader';
import { requeueSession } from '../../components/sessions/requeue';
import { useQuickRate } from '../../components/useQuickRate';
import { useAuth } from '../../lib/auth';
import { errorText } from '../../lib/errors';
import { formatFileSize } from '../../lib/formats';
import { type SessionRating } from '../../shell';
import { openFolder } from '../../lib/external';
import { useActiveSessionsStore, useActiveSessionTracking } from '../../stores/activeSessionsStore';
import { useToastStore } from '../../stores/toastStore';
import { ProviderIcon } from '../providers/catalog';
import { SessionTodosTab } from '../todos/TodosView';
import { messageCount, TranscriptTab, useSessionContent } from '../transcript';
import { sessionKeys } from './keys';
import { MetricsView } from './MetricsView';
import { PhaseTimeline } from './PhaseTimeline';
import { RawJsonlTab, rawTabLook } from './RawJsonlTab';
import { phaseAnalysis, storedObject, type ViewerSession } from './session-record';
import { useProcessSession } from './use-process-session';
import { useSessionEvents, useSessionMetrics, useSessionProject, useValidation, useViewerSession } from './use-viewer';

export type TabKey = 'transcript' | 'phase-timeline' | 'metrics' | 'context' | 'todos' | 'changes' | 'raw-jsonl';

interface TabEntry {
  key: TabKey;
  label: string;
  icon: LucideIcon;
  /** Drawn beside the label while another tab is open. */
  badge?: ReactNode;
  /** The tab asks to be looked at: it pulses in the primary colour with a dot, under this title. */
  attention?: string;
}

const SHOW_ERROR_MS = 10_000;
const RATING_FAILED = 'Failed to save rating: ';

/** The back end's own error already names the failure; it is not said twice. */
const withPrefix = (prefix: string, message: string) => (message.startsWith(prefix) ? message : `${prefix}${message}`);

function LiveBadge({ session }: { session: ViewerSession }) {
  // Re-drawn whenever the tracker marks or forgets a session.
  useActiveSessionsStore((state) => state.activeSessions[session.sessionId]);
  const live = Boolean(session.sessionEndTime) && useActiveSessionsStore.getState().isSessionActive(session.sessionId, session.sessionEndTime);
  return live ? <span data-live className="badge badge-success animate-pulse font-semibold">LIVE</span> : null;
}

function TabButton({ tab, current, onSelect }: { tab: TabEntry; current: boolean; onSelect: () => void }) {
  const Icon = tab.icon;
  return (
    <button
      type="button"
      role="tab"
      aria-selected={current}
      aria-label={tab.label}
      title={tab.attention ?? tab.label}
      className={`tab shrink-0 gap-2 whitespace-nowrap ${current ? 'tab-active font-semibold' : ''} ${tab.attention ? 'animate-pulse text-primary' : ''}`}
      onClick={onSelect}
    >
      <Icon size={16} />
      <span className="hidden sm:inline">{tab.label}</span>
      {tab.attention && <span className="h-2 w-2 animate-pulse rounded-full bg-primary" aria-hidden="true" />}
      {!current && tab.badge}
    </button>
  );
}

function Viewer({ session }: { session: ViewerSession }) {
  const navigate = useNavigate();
  const client = useQueryClient();
  const { user } = useAuth();
  const quickRate = useQuickRate();
  const [tab, setTab] = useState<TabKey>('transcript');
  // Set by events, cleared once the Changes tab is looked at or refreshed.
  const [pendingChanges, setPendingChanges] = useState(false);
  useEffect(() => {
    if (tab === 'changes') setPendingChanges(false);
  }, [tab]);

  const project = useSessionProject(session.sessionId).data ?? null;
  const content = useSessionContent(session.sessionId, session.provider, session.filePath ?? undefined);
  const { metrics, loading: metricsLoading } = useSessionMetrics(session.sessionId);
  const validation = useValidation(session, content.content, content.loading, content.checked);
  const { process, processing, progress } = useProcessSession(session, Boolean(content.timeline));
  useSessionEvents(session.sessionId, useCallback(() => setPendingChanges(true), []));
  const contextBadge = useContextBadge(session, tab);
  const changesBadge = useChangesBadge(session, tab);
  // Whether the text holds to-do lists is found once per read, with its timeline.
  const showTodos = Boolean(metrics?.quality?.usedTodoTracking) || content.hasTodos;

  const phases = useMemo(() => phaseAnalysis(session.aiModelPhaseAnalysis), [session.aiModelPhaseAnalysis]);
  const aiMetadata = useMemo(() => storedObject(session.aiModelMetadata, 'AI metadata'), [session.aiModelMetadata]);
  const toast = useToastStore.getState();

  const rate = (rating: SessionRating) =>
    // The save marks every session's row stale, this one's included.
    quickRate(session.sessionId, rating).then(
      () => toast.success('Rating saved!'),
      (error: unknown) => toast.error(withPrefix(RATING_FAILED, errorText(error))),
    );
  const requeue = () =>
    void requeueSession(session.sessionId, { signedIn: Boolean(user), navigate }).then(
      (outcome) => {
        if (outcome === 'queued') void client.invalidateQueries({ queryKey: sessionKeys.metadata(session.sessionId) });
      },
    );

  const tabs: TabEntry[] = [
    { key: 'transcript', label: 'Transcript', icon: MessageSquare },
    ...(phases ? [{ key: 'phase-timeline' as const, label: 'Timeline', icon: Workflow }] : []),
    { key: 'metrics', label: 'Metrics', icon: BarChart3 },
    ...(session.cwd
      ? [
          {
            key: 'context' as const,
            label: 'Context',
            icon: FolderOpen,
            badge: contextBadge && contextBadge.fileCount > 0 && (
              <span className="badge badge-ghost badge-sm">{formatFileSize(contextBadge.totalSize)}</span>
            ),
          },
        ]
      : []),
    ...(showTodos ? [{ key: 'todos' as const, label: 'Todos', icon: ListTodo }] : []),
    ...(session.cwd && session.firstCommitHash
      ? [
          {
            key: 'changes' as const,
            label: 'Changes',
            icon: GitCompare,
            ...(pendingChanges && tab !== 'changes' ? { attention: 'New changes detected' } : {}),
            badge: changesBadge && (
              <span className="flex gap-1 text-xs font-semibold">
                {changesBadge.additions > 0 && <span className="text-success">+{changesBadge.additions}</span>}
                {changesBadge.deletions > 0 && <span className="text-error">-{changesBadge.deletions}</span>}
              </span>
            ),
          },
        ]
      : []),
  ];
  const hasChangesTab = tabs.some((entry) => entry.key === 'changes');
  const raw = rawTabLook(validation.status);
  const RawIcon = raw.icon ?? FileCode2;

  let body: ReactNode;
  if (tab === 'phase-timeline' && phases) body = <PhaseTimeline analysis={phases} />;
  else if (tab === 'metrics')
    body = (
      <MetricsView
        metrics={metrics}
        loading={metricsLoading}
        processing={processing}
        aiSummary={session.aiModelSummary}
        aiQualityScore={session.aiModelQualityScore}
        aiMetadata={aiMetadata}
        {...(!session.aiModelSummary && session.aiModelQualityScore === null ? { onProcess: () => void process() } : {})}
      />
    );
  else if (tab === 'raw-jsonl')
    body = <RawJsonlTab content={content.content} loading={content.loading} error={content.error} validation={validation} />;
  else if (tab === 'context' && session.cwd) body = <SessionContextTab session={session} transcript={content.content} />;
  else if (tab === 'todos' && showTodos) body = <SessionTodosTab transcript={content.content} />;
  else if (tab === 'changes' && session.cwd && session.firstCommitHash)
    body = <SessionChangesTab session={session} pendingChanges={pendingChanges} onRefresh={() => setPendingChanges(false)} />;
  else
    body = <TranscriptTab timeline={content.timeline} partial={content.partial} loading={content.loading} error={content.error} />;

  return (
    <>
      <SessionHeader
        session={{ ...session, project }}
        // No count until the whole transcript is read: the first lines alone would understate it.
        messageCount={content.loading || content.partial ? undefined : messageCount(content.timeline)}
        rating={session.assessmentRating}
        onRate={(rating) => void rate(rating)}
        onProcess={() => void process()}
        processingStatus={session.aiModelSummary ? 'completed' : 'pending'}
        processing={processing}
        progress={progress}
        {...(session.cwd
          ? { onOpenFolder: () => openFolder(session.cwd!) }
          : {})}
        {...(session.firstCommitHash && hasChangesTab ? { onViewDiff: () => setTab('changes') } : {})}
        {...(session.projectId ? { onOpenProject: () => navigate(`/projects/${encodeURIComponent(session.projectId!)}`) } : {})}
        sync={{
          synced: session.syncedToServer,
          failed: Boolean(session.syncFailedReason),
          reason: session.syncFailedReason,
          onSync: requeue,
          onShowError: (reason) => toast.error(reason, SHOW_ERROR_MS),
        }}
        providerIcon={(provider, size) => <ProviderIcon providerId={provider} size={size} />}
      />
      {/* A narrow window wraps the tabs onto a second row rather than cutting them. */}
      <div role="tablist" className="tabs tabs-border flex flex-wrap rounded-lg bg-base-100 px-2 shadow-sm">
        {tabs.map((entry) => (
          // A tab over a long session takes a while to draw: the page keeps answering meanwhile.
          <TabButton key={entry.key} tab={entry} current={tab === entry.key} onSelect={() => startTransition(() => setTab(entry.key))} />
        ))}
        <button
          type="button"
          role="tab"
          aria-selected={tab === 'raw-jsonl'}
          aria-label="Raw JSONL"
          title={raw.title}
          className={`tab ml-auto shrink-0 ${tab === 'raw-jsonl' ? 'tab-active' : ''}`}
          onClick={() => setTab('raw-jsonl')}
        >
          <RawIcon size={16} className={raw.tone} />
        </button>
      </div>
      <div role="tabpanel">{body}</div>
    </>
  );
}

export function SessionViewerPage() {
  const { sessionId } = useParams();
  const navigate = useNavigate();
  useActiveSessionTracking();
  const query = useViewerSession(sessionId);
  const back = (
    <button type="button" className="btn btn-ghost btn-sm" onClick={() => navigate('/sessions')}>
      <ArrowLeft size={16} /> Back to Sessions
    </button>
  );

  if (query.isLoading)
    return (
      <div className="flex justify-center p-12">
        <span className="loading loading-spinner loading-lg text-primary" aria-label="Loading session" />
      </div>
    );
  if (!query.data)
    return (
      <div className="space-y-4">
        <button type="button" className="btn btn-ghost btn-sm" onClick={() => navigate('/sessions')}>
          ← Back to Sessions
        </button>
        <div role="alert" className="alert alert-error">
          {query.error ? errorText(query.error) : 'Session not found'}
        </div>
      </div>
    );
  return (
    <div className="mx-auto max-w-7xl space-y-4">
      <div className="flex flex-wrap items-center gap-3">
        <h1 className="text-2xl font-bold">Session Detail</h1>
        <LiveBadge session={query.data} />
        <span className="ml-auto">{back}</span>
      </div>
      <Viewer session={query.data} />
    </div>
  );
}

