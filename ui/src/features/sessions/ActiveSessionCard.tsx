// A live session: its latest activity and the lines changed so far, refreshed while it is live.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { ArrowDown, ArrowUp } from 'lucide-react';
import { SessionCardLayout, type ProviderIconComponent, type SessionCardActions } from '../../components/sessions/SessionCardParts';
import { aiSquareLook, syncSquareLook } from '../../components/sessions/SessionSquares';
import { formatActiveDuration, formatSize } from '../../components/sessions/format';
import type { SessionListEntry } from '../../components/sessions/types';
import { useBackendEvent } from '../../lib/events';
import { getSessionGitDiff, onSessionUpdated } from '../../shell';
import { TimelineItemView } from '../transcript/TimelineItemView';
import { useSessionContent } from '../transcript';

export const LINE_COUNT_INTERVAL_MS = 5_000;

export type ActiveSession = Pick<
  SessionListEntry,
  | 'sessionId'
  | 'provider'
  | 'projectName'
  | 'sessionStartTime'
  | 'sessionEndTime'
  | 'durationMs'
  | 'filePath'
  | 'fileSize'
  | 'cwd'
  | 'gitBranch'
  | 'firstCommitHash'
  | 'latestCommitHash'
  | 'aiModelSummary'
  | 'aiModelQualityScore'
  | 'processingStatus'
  | 'assessmentStatus'
  | 'assessmentRating'
  | 'syncedToServer'
  | 'syncFailedReason'
>;

const lineCountKey = (sessionId: string) => ['active-session-git-diff-stats', sessionId];

/** Lines added and removed since the first commit, while the card is live and has a repository. */
function useLineCounts(session: ActiveSession, active: boolean) {
  const { cwd, firstCommitHash } = session;
  const query = useQuery({
    queryKey: lineCountKey(session.sessionId),
    queryFn: async () => {
      // Without a latest commit the cards read "UNSTAGED": the first commit against the working folder.
      const diffs = await getSessionGitDiff({
        cwd: cwd ?? '',
        firstCommitHash: firstCommitHash ?? '',
        latestCommitHash: session.latestCommitHash ?? firstCommitHash ?? '',
        isActive: true,
      });
      return diffs.reduce(
        (sum, diff) => ({ additions: sum.additions + diff.stats.additions, deletions: sum.deletions + diff.stats.deletions }),
        { additions: 0, deletions: 0 },
      );
    },
    enabled: active && Boolean(cwd) && Boolean(firstCommitHash),
    refetchInterval: LINE_COUNT_INTERVAL_MS,
  });
  return query.isSuccess && active ? query.data : null;
}

export function ActiveSessionCard({
  session,
  isActive: active,
  processing = false,
  ProviderIcon,
  ...actions
}: {
  session: ActiveSession;
  isActive: boolean;
  processing?: boolean;
  ProviderIcon: ProviderIconComponent;
} & SessionCardActions) {
  const client = useQueryClient();
  const { timeline, loading } = useSessionContent(session.sessionId, session.provider, session.filePath ?? undefined);
  const counts = useLineCounts(session, active);
  useBackendEvent(
    onSessionUpdated,
    (sessionId) => {
      if (sessionId !== session.sessionId) return;
      void client.invalidateQueries({ queryKey: ['session-content', session.sessionId] });
      void client.invalidateQueries({ queryKey: lineCountKey(session.sessionId) });
    },
    'Failed to listen for session updates:',
  );
  const latest = timeline?.items.at(-1);
  const process = processing ? undefined : actions.onProcess;
  return (
    <SessionCardLayout
      session={session}
      label={`Active session ${session.projectName}`}
      className="border-2 border-success"
      active={active}
      ProviderIcon={ProviderIcon}
      onViewSession={actions.onViewSession}
      titleExtra={
        counts &&
        (counts.additions > 0 || counts.deletions > 0) && (
          <span className="flex items-center gap-2 font-mono text-xs" aria-label="Changed lines">
            <span className="flex items-center text-success">
              <ArrowUp size={12} />
              {counts.additions}
            </span>
            <span className="flex items-center text-error">
              <ArrowDown size={12} />
              {counts.deletions}
            </span>
          </span>
        )
      }
      duration={formatActiveDuration(session.durationMs)}
      size={session.filePath && session.fileSize > 0 && <span>Size: {formatSize(session.fileSize)}</span>}
      controls={{
        processing,
        onRate: actions.onRate,
        showSync: Boolean(actions.onSync || actions.onShowSyncError),
        aiLook: aiSquareLook(session, process, { metricsOnlyText: 'Metrics Only', completedClickable: false }),
        syncLook: syncSquareLook(session, actions, { failed: 'Sync Failed', synced: 'Synced', unsynced: 'Not synced' }),
      }}
    >
      {session.aiModelSummary && (
        <p className="rounded-box bg-base-200 p-3 text-sm text-base-content/80">{session.aiModelSummary}</p>
      )}
      <section className="rounded-box border border-base-300 p-3">
        <h4 className="mb-2 flex items-center gap-2 text-sm font-semibold">
          Latest Activity {loading && <span className="loading loading-spinner loading-xs" />}
        </h4>
        {latest && <TimelineItemView item={latest} />}
      </section>
    </SessionCardLayout>
  );
}
