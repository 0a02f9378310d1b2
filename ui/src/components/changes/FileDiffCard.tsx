import { ChevronDown, ChevronRight } from 'lucide-react';
import { Suspense, useMemo, useRef, useState } from 'react';
import type { FileDiff } from '../../shell/records';
import { lazyScript, ScriptBoundary } from '../ScriptBoundary';
import { checkHunks, diffTypeOf, isLargeDiff } from './hunks';
import { useInView } from './useInView';

const DiffBody = lazyScript(() => import('./DiffBody').then((m) => m.default));

const CHANGE_BADGES: Record<FileDiff['change_type'], string> = {
  added: 'badge-success',
  deleted: 'badge-error',
  modified: 'badge-info',
  renamed: 'badge-warning',
};

interface FileDiffCardProps {
  diff: FileDiff;
  expanded: boolean;
  onToggle: () => void;
  viewType: 'split' | 'unified';
}

export function FileDiffCard({ diff, expanded, onToggle, viewType }: FileDiffCardProps) {
  return (
    <div className="card border border-base-300 bg-base-100 shadow-sm" data-testid="file-diff">
      <button
        type="button"
        className="flex w-full items-center gap-2 px-4 py-3 text-left hover:bg-base-200"
        aria-expanded={expanded}
        onClick={onToggle}
      >
        {expanded ? <ChevronDown className="h-4 w-4 shrink-0" /> : <ChevronRight className="h-4 w-4 shrink-0" />}
        <span className="min-w-0 flex-1 truncate font-mono text-sm" title={diff.new_path}>
          {diff.new_path}
        </span>
        <span className={`badge badge-sm ${CHANGE_BADGES[diff.change_type] ?? 'badge-info'}`}>{diff.change_type}</span>
        {diff.is_binary && <span className="badge badge-sm badge-ghost">binary</span>}
        <span className="font-mono text-sm text-success">+{diff.stats.additions}</span>
        <span className="font-mono text-sm text-error">-{diff.stats.deletions}</span>
      </button>
      {expanded && <ExpandedDiff diff={diff} viewType={viewType} />}
    </div>
  );
}

function ExpandedDiff({ diff, viewType }: { diff: FileDiff; viewType: 'split' | 'unified' }) {
  const { valid, invalid } = useMemo(() => checkHunks(diff.new_path, diff.hunks), [diff.new_path, diff.hunks]);
  const large = useMemo(() => isLargeDiff(diff), [diff]);
  const [shown, setShown] = useState(false);

  if (diff.is_binary) return <p className="border-t border-base-300 px-4 py-3 text-sm text-base-content/70">Binary file changed</p>;
  if (valid.length === 0) {
    return (
      <div className="border-t border-base-300 px-4 py-3 text-sm text-base-content/70">
        <p>No valid diff content available</p>
        {invalid > 0 && <p className="text-warning">Invalid hunks detected - check console for details</p>}
      </div>
    );
  }
  if (large && !shown) {
    return (
      <div className="border-t border-base-300 px-4 py-3">
        <button type="button" className="btn btn-sm" onClick={() => setShown(true)}>
          Show diff ({diff.stats.additions + diff.stats.deletions} lines)
        </button>
      </div>
    );
  }
  return <VisibleDiff hunks={valid} diff={diff} viewType={viewType} highlight={!large} />;
}

/** Draws the diff only while the card is near the screen, keeping its height when it is not. */
function VisibleDiff({ hunks, diff, viewType, highlight }: { hunks: string[]; diff: FileDiff; viewType: 'split' | 'unified'; highlight: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const inView = useInView(box);
  const lastHeight = useRef(0);
  if (inView && box.current) lastHeight.current = Math.max(lastHeight.current, box.current.offsetHeight);
  return (
    <div ref={box} className="overflow-hidden rounded-b-box border-t border-base-300" style={inView ? undefined : { minHeight: lastHeight.current || 48 }}>
      {inView && (
        <ScriptBoundary compact>
        <Suspense fallback={<span className="loading loading-spinner loading-sm m-3" />}>
          <DiffBody
            file={{
              oldPath: diff.old_path ?? '',
              newPath: diff.new_path ?? '',
              oldContent: diff.old_content ?? null,
              newContent: diff.new_content ?? null,
            }}
            hunks={hunks}
            diffType={diffTypeOf(diff.change_type)}
            language={diff.language}
            viewType={viewType}
            highlight={highlight}
          />
        </Suspense>
        </ScriptBoundary>
      )}
    </div>
  );
}
