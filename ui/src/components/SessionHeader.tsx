import { AlertTriangle, CheckCircle2, FolderOpen, Loader2, UploadCloud } from 'lucide-react';
import type { ReactNode } from 'react';
import { openExternal, repositoryLabel, repositoryWebAddress } from '../lib/external';
import { formatClockDuration, formatDateTime } from '../lib/formats';
import type { SessionRating } from '../shell';
import { QuickRating } from './QuickRating';
import { formatSize } from './sessions/format';

export interface SessionHeaderSession {
  provider: string;
  projectName: string;
  sessionStartTime: string | null;
  durationMs: number | null;
  fileSize: number | null;
  cwd: string | null;
  project?: { name: string; githubRepo: string | null } | null;
  aiModelSummary: string | null;
  gitBranch: string | null;
  firstCommitHash: string | null;
  latestCommitHash: string | null;
}

export interface SessionHeaderProps {
  session: SessionHeaderSession;
  messageCount?: number;
  rating?: string | null;
  onRate?: (rating: SessionRating) => void;
  onProcess?: () => void;
  processingStatus?: string;
  processing?: boolean;
  progress?: { name: string; percentage: number } | null;
  onOpenFolder?: () => void;
  onViewDiff?: () => void;
  onOpenProject?: () => void;
  sync: { synced: boolean; failed: boolean; reason: string | null; onSync?: () => void; onShowError?: (reason: string) => void };
  providerIcon?: (provider: string, size: number) => ReactNode;
}

const short = (hash: string) => hash.slice(0, 7);

/** The commit range text and its tooltip; equal short hashes mean the changes are not committed yet. */
export function commitRange(first: string, latest: string | null): { text: string; title: string } {
  if (latest && short(latest) !== short(first))
    return { text: `${short(first)}→${short(latest)}`, title: `View changes: ${short(first)} → ${short(latest)}` };
  return { text: `${short(first)}→UNSTAGED`, title: `View unstaged changes from ${short(first)}` };
}

function SyncIcon({ sync }: { sync: SessionHeaderProps['sync'] }) {
  if (sync.failed)
    return (
      <button
        type="button"
        className="btn btn-ghost btn-xs text-warning"
        title="Sync failed - Click to view error"
        aria-label="Sync failed - Click to view error"
        onClick={() => sync.onShowError?.(sync.reason || 'Unknown error')}
      >
        <AlertTriangle size={16} />
      </button>
    );
  if (sync.synced)
    return (
      <span className="text-success" title="Synced to server" aria-label="Synced to server">
        <CheckCircle2 size={16} />
      </span>
    );
  return (
    <button
      type="button"
      className="btn btn-ghost btn-xs"
      title="Click to sync to server"
      aria-label="Click to sync to server"
      onClick={sync.onSync}
    >
      <UploadCloud size={16} />
    </button>
  );
}

function ProcessButton(props: SessionHeaderProps) {
  const { onProcess, processing = false, processingStatus, progress } = props;
  if (!onProcess) return null;
  const completed = processingStatus === 'completed';
  const title = processing ? 'Processing...' : completed ? 'Metrics already processed' : 'Process session with AI';
  let wide: string;
  let narrow: string;
  if (processing) wide = narrow = progress ? `${progress.name} (${Math.round(progress.percentage)}%)` : 'Processing...';
  else if (completed) [wide, narrow] = ['AI Processed ✓', 'Processed ✓'];
  else [wide, narrow] = ['Process Session', 'Process'];
  return (
    <button
      type="button"
      className={`btn btn-sm ${completed ? 'btn-secondary' : 'btn-warning'}`}
      disabled={processing}
      title={title}
      onClick={onProcess}
    >
      {processing && <Loader2 size={14} className="animate-spin" />}
      <span className="hidden sm:inline">{wide}</span>
      <span className="sm:hidden">{narrow}</span>
    </button>
  );
}

function Repository({ remote }: { remote: string }) {
  const web = repositoryWebAddress(remote);
  const label = repositoryLabel(remote);
  if (!web) return <span className="break-all">{label}</span>;
  return (
    <a
      href={web}
      className="link link-primary break-all"
      onClick={(event) => {
        event.preventDefault();
        openExternal(web).catch((error: unknown) => console.error('Failed to open repository:', error));
      }}
    >
      {label}
    </a>
  );
}

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <span className="inline-flex min-w-0 items-center gap-1">
      <span className="text-base-content/60">{label}</span>
      {children}
    </span>
  );
}

export function SessionHeader(props: SessionHeaderProps) {
  const { session, messageCount, rating, onRate, onOpenFolder, onViewDiff, onOpenProject, sync, providerIcon } = props;
  const remote = session.project?.githubRepo;
  const range = session.firstCommitHash ? commitRange(session.firstCommitHash, session.latestCommitHash) : null;
  const hasFacts = Boolean(remote || session.gitBranch || session.firstCommitHash || session.cwd || onRate || rating);

  return (
    <section className="card bg-base-100 shadow-sm">
      <div className="card-body gap-3 p-4">
        <div className="flex flex-wrap items-center gap-x-3 gap-y-2">
          {providerIcon?.(session.provider, 20)}
          {onOpenProject ? (
            <button type="button" className="link link-hover text-lg font-semibold" onClick={onOpenProject}>
              {session.projectName}
            </button>
          ) : (
            <h2 className="text-lg font-semibold">{session.projectName}</h2>
          )}
          <span className="text-sm text-base-content/70">{formatDateTime(session.sessionStartTime)}</span>
          <span className="badge badge-ghost badge-sm">{session.provider}</span>
          <span className="text-sm">{formatClockDuration(session.durationMs)}</span>
          {messageCount !== undefined && <span className="text-sm">{messageCount} msg</span>}
          {session.fileSize === null ? (
            <span className="badge badge-info badge-sm">Metrics Only</span>
          ) : (
            <span className="text-sm">{formatSize(session.fileSize)}</span>
          )}
          <SyncIcon sync={sync} />
          <span className="ml-auto">
            <ProcessButton {...props} />
          </span>
        </div>

        {hasFacts && (
          <div className="flex flex-wrap items-center gap-x-5 gap-y-1 text-sm">
            {remote && (
              <Fact label="Repository:">
                <Repository remote={remote} />
              </Fact>
            )}
            {session.gitBranch && (
              <Fact label="Branch:">
                <span className="font-mono">{session.gitBranch}</span>
              </Fact>
            )}
            {range ? (
              <Fact label="Commits:">
                {onViewDiff ? (
                  <button type="button" className="link link-primary font-mono" title={range.title} onClick={onViewDiff}>
                    {range.text}
                  </button>
                ) : (
                  <span className="font-mono">{range.text}</span>
                )}
              </Fact>
            ) : (
              session.cwd && <span className="text-base-content/60">Git info unavailable (historical session)</span>
            )}
            {session.cwd && (
              <Fact label="Working directory:">
                <button
                  type="button"
                  className="link link-hover inline-flex min-w-0 items-center gap-1 text-left font-mono break-all"
                  title="Click to open in OS"
                  onClick={onOpenFolder}
                >
                  <FolderOpen size={14} className="shrink-0" />
                  {session.cwd}
                </button>
              </Fact>
            )}
            {(onRate || rating !== undefined) && <QuickRating rating={rating} onRate={onRate} />}
          </div>
        )}

        {session.aiModelSummary && (
          <div className="rounded-lg bg-base-200 p-3 text-sm whitespace-pre-wrap">{session.aiModelSummary}</div>
        )}
      </div>
    </section>
  );
}
