// One session in a list: its facts, AI and upload state, rating, and the screen's actions.
import { formatDuration, formatSize } from './format';
import { SessionCardLayout, type ProviderIconComponent, type SessionCardActions } from './SessionCardParts';
import { aiSquareLook, syncSquareLook } from './SessionSquares';
import type { SessionListEntry } from './types';

export function SessionCard({
  session,
  selected = false,
  isActive: active = false,
  onSelect,
  processing = false,
  ProviderIcon,
  ...actions
}: {
  session: SessionListEntry;
  selected?: boolean;
  isActive?: boolean;
  /** Given only in selection mode: the card then shows its check box. */
  onSelect?: (selected: boolean) => void;
  processing?: boolean;
  ProviderIcon: ProviderIconComponent;
} & SessionCardActions) {
  const border = selected
    ? 'border border-primary bg-primary/5'
    : active
      ? 'border-2 border-success shadow-[0_0_12px] shadow-success/40'
      : 'border border-base-300';
  return (
    <SessionCardLayout
      session={session}
      label={`Session ${session.projectName}`}
      className={border}
      active={active}
      ProviderIcon={ProviderIcon}
      onViewSession={actions.onViewSession}
      leading={
        onSelect && (
          <input
            type="checkbox"
            className="checkbox checkbox-primary checkbox-sm mt-0.5"
            aria-label={`Select session ${session.sessionId}`}
            checked={selected}
            onClick={(event) => event.stopPropagation()}
            onChange={(event) => onSelect(event.target.checked)}
          />
        )
      }
      duration={formatDuration(session.durationMs)}
      size={
        session.filePath ? (
          <span>Size: {formatSize(session.fileSize)}</span>
        ) : (
          <span className="badge badge-outline badge-sm">Metrics Only</span>
        )
      }
      controls={{
        processing,
        onRate: actions.onRate,
        showSync: Boolean(actions.onSync || actions.onShowSyncError),
        aiLook: aiSquareLook(session, actions.onProcess, {
          metricsOnlyText: 'Metrics Only - No transcript file to process',
          completedClickable: true,
        }),
        syncLook: syncSquareLook(session, actions, {
          failed: 'Sync Failed - Click to view error',
          synced: 'Synced to server',
          unsynced: 'Click to sync to server',
        }),
      }}
    >
      {active && <span className="absolute -right-1 -top-1 h-3 w-3 animate-pulse rounded-full bg-success" aria-hidden />}
      {session.aiModelSummary && <p className="line-clamp-2 text-sm text-base-content/80">{session.aiModelSummary}</p>}
    </SessionCardLayout>
  );
}
