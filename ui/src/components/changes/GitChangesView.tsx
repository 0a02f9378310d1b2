import { GitCompare, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { FileDiffCard } from './FileDiffCard';
import { plural } from './format';
import { type DiffSession, useSessionGitDiff } from './queries';
import { commitRange } from './session';
import { ChoiceButtons, EmptyState, ErrorState, ExpandButtons, InfoBanner, Spinner, SummaryCard, useExpandedSet } from './ViewParts';

const VIEW_MODES = [
  ['split', 'Split'],
  ['unified', 'Unified'],
] as const;

export interface GitChangesViewProps {
  session: DiffSession;
  pendingChanges?: boolean;
  onRefresh?: () => void;
  hideInfo?: boolean;
}

export function GitChangesView({ session, pendingChanges = false, onRefresh, hideInfo = false }: GitChangesViewProps) {
  const { data: diffs, isLoading, error, refetch, isFetching } = useSessionGitDiff(session);
  const { expanded, toggle, expandAll, collapseAll } = useExpandedSet();
  const [viewType, setViewType] = useState<'split' | 'unified'>('split');
  const range = commitRange(session);
  const sameCommits = range !== null && range.first === range.latest;

  if (isLoading) return <Spinner />;
  if (error) return <ErrorState title="Failed to load git diff" error={error} />;
  if (!diffs || diffs.length === 0) {
    return (
      <EmptyState icon={<GitCompare className="h-12 w-12 text-base-content/40" />} title="No changes to display">
        {sameCommits
          ? 'No commits were made during this session and no uncommitted changes found'
          : 'The first and latest commits have identical content'}
      </EmptyState>
    );
  }

  const live = session.sessionEndTime === null;
  const additions = diffs.reduce((sum, diff) => sum + diff.stats.additions, 0);
  const deletions = diffs.reduce((sum, diff) => sum + diff.stats.deletions, 0);
  const refresh = () => {
    void refetch();
    onRefresh?.();
  };

  return (
    <div className="space-y-4">
      {!hideInfo && (live || sameCommits) && (
        <InfoBanner title={live ? 'Live Session - Showing All Changes' : 'Showing Changes from Session Period'}>
          {live
            ? 'This is an active session. Displaying both committed and uncommitted changes (staged, unstaged, and untracked files) made during the session.'
            : 'No commits were made during this session. Displaying uncommitted changes from the session time period.'}
        </InfoBanner>
      )}

      <SummaryCard
        actions={
          <>
            <button
              type="button"
              className={`btn btn-sm ${pendingChanges ? 'btn-primary animate-pulse' : 'btn-ghost'}`}
              title={pendingChanges ? 'New changes detected - click to refresh' : 'Refresh changes'}
              aria-label={pendingChanges ? 'New changes detected - click to refresh' : 'Refresh changes'}
              disabled={isFetching}
              onClick={refresh}
            >
              <RefreshCw className={`h-4 w-4 ${isFetching ? 'animate-spin' : ''}`} />
              {pendingChanges && 'Update Available'}
            </button>
            <ExpandButtons onExpand={() => expandAll(diffs.map((diff) => diff.new_path))} onCollapse={collapseAll} />
            <ChoiceButtons choices={VIEW_MODES} value={viewType} onChange={setViewType} />
          </>
        }
      >
        <span className="font-semibold">{plural(diffs.length, 'file changed', 'files changed')}</span>
        <span className="text-success">{plural(additions, 'addition')}</span>
        <span className="text-error">{plural(deletions, 'deletion')}</span>
      </SummaryCard>

      <div className="space-y-2">
        {diffs.map((diff, index) => (
          <FileDiffCard
            key={`${diff.new_path}-${index}`}
            diff={diff}
            expanded={expanded.has(diff.new_path)}
            onToggle={() => toggle(diff.new_path)}
            viewType={viewType}
          />
        ))}
      </div>
    </div>
  );
}
