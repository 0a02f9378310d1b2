// What the list card and the live card both draw: the badges, the title line, the facts and the controls.
import type { ComponentType, KeyboardEvent, ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import type { SessionRating } from '../../shell';
import { QuickRating } from '../QuickRating';
import { latestCommitShown, qualityColour, sessionTimes, shortCommit } from './format';
import { AiSquare, SyncSquare, type SquareLook } from './SessionSquares';
import type { SessionListEntry } from './types';

/** The frame's provider logo, handed in by the screen. */
export type ProviderIconComponent = ComponentType<{ providerId: string; size?: number; className?: string }>;

export interface SessionCardActions {
  onViewSession?: () => void;
  onProcess?: () => void;
  onRate?: (rating: SessionRating) => void;
  onSync?: () => void;
  onShowSyncError?: () => void;
}

type Shown = Pick<
  SessionListEntry,
  | 'sessionId'
  | 'provider'
  | 'projectName'
  | 'gitBranch'
  | 'firstCommitHash'
  | 'latestCommitHash'
  | 'aiModelQualityScore'
  | 'sessionStartTime'
  | 'sessionEndTime'
  | 'assessmentRating'
  | 'syncFailedReason'
  | 'syncedToServer'
>;

/** Enter and space open a card the way a click does. */
function openOnKey(open: () => void) {
  return (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      open();
    }
  };
}

export function CommitRange({ first, latest }: { first: string | null; latest: string | null }) {
  if (!first) return null;
  const shown = latestCommitShown(first, latest);
  return (
    <span
      className="font-mono text-xs text-base-content/70"
      title={shown ? `Changes from ${shortCommit(first)} to ${shown}` : `Unstaged changes from ${shortCommit(first)}`}
    >
      {shortCommit(first)} → {shown ?? 'UNSTAGED'}
    </span>
  );
}

function ProviderBadges({ session, active, ProviderIcon }: { session: Shown; active: boolean; ProviderIcon: ProviderIconComponent }) {
  return (
    <span className="mt-0.5 flex shrink-0 items-center gap-1">
      <ProviderIcon providerId={session.provider} size={16} />
      {active && <span data-live className="badge badge-success badge-xs animate-pulse font-semibold">LIVE</span>}
    </span>
  );
}

/** The project, branch and commit range; `children` go at the end of the line. */
function SessionTitle({ session, children }: { session: Shown; children?: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center gap-2">
      <h3 className="truncate font-semibold">{session.projectName}</h3>
      {session.gitBranch && (
        <span className="badge badge-ghost badge-sm max-w-48 truncate" title="Git branch">
          {session.gitBranch}
        </span>
      )}
      <CommitRange first={session.firstCommitHash} latest={session.latestCommitHash} />
      {children}
    </div>
  );
}

/** Quality, then the card's size and duration, then the times and the start date. */
function SessionFacts({ session, size, duration }: { session: Shown; size: ReactNode; duration: string }) {
  const score = session.aiModelQualityScore;
  const { times, date } = sessionTimes(session.sessionStartTime, session.sessionEndTime);
  return (
    <div className="mt-1 flex flex-wrap items-center gap-x-4 gap-y-1 text-sm text-base-content/70">
      {score !== null && <span className={qualityColour(score)}>Quality: {score}%</span>}
      {size}
      <span>Duration: {duration}</span>
      <span>{times}</span>
      {date && <span>{date}</span>}
    </div>
  );
}

function SessionControls({
  session,
  processing,
  aiLook,
  syncLook,
  onRate,
  showSync,
}: {
  session: Shown;
  processing: boolean;
  aiLook: SquareLook;
  syncLook: SquareLook;
  onRate?: (rating: SessionRating) => void;
  /** Without a sync or show-error action the sync square is left out. */
  showSync: boolean;
}) {
  return (
    <div className="flex shrink-0 items-center gap-2">
      <AiSquare processing={processing} look={aiLook} />
      {onRate && (
        <span onClick={(event) => event.stopPropagation()}>
          <QuickRating
            rating={session.assessmentRating}
            onRate={onRate}
            disabled={processing}
            compact
          />
        </span>
      )}
      {showSync && <SyncSquare failed={Boolean(session.syncFailedReason)} synced={session.syncedToServer} look={syncLook} />}
    </div>
  );
}

/**
 * The card both lists draw: badges, title line, facts and controls in one row, then whatever
 * `children` add below. The whole card opens the session unless the screen says otherwise.
 */
export function SessionCardLayout({
  session,
  label,
  className,
  active,
  ProviderIcon,
  onViewSession,
  leading,
  titleExtra,
  size,
  duration,
  controls,
  children,
}: {
  session: Shown;
  label: string;
  className: string;
  active: boolean;
  ProviderIcon: ProviderIconComponent;
  onViewSession?: () => void;
  leading?: ReactNode;
  titleExtra?: ReactNode;
  size: ReactNode;
  duration: string;
  controls: { processing: boolean; aiLook: SquareLook; syncLook: SquareLook; onRate?: (rating: SessionRating) => void; showSync: boolean };
  children?: ReactNode;
}) {
  const navigate = useNavigate();
  const view = onViewSession ?? (() => navigate(`/sessions/${encodeURIComponent(session.sessionId)}`));
  return (
    <article
      role="link"
      tabIndex={0}
      aria-label={label}
      data-session-id={session.sessionId}
      className={`card relative cursor-pointer bg-base-100 shadow-sm transition hover:shadow-md ${className}`}
      onClick={view}
      onKeyDown={openOnKey(view)}
    >
      <div className="card-body gap-2 p-4">
        <div className="flex items-start gap-3">
          {leading}
          <ProviderBadges session={session} active={active} ProviderIcon={ProviderIcon} />
          <div className="min-w-0 flex-1">
            <SessionTitle session={session}>{titleExtra}</SessionTitle>
            <SessionFacts session={session} size={size} duration={duration} />
          </div>
          <SessionControls session={session} {...controls} />
        </div>
        {children}
      </div>
    </article>
  );
}
