// The two status squares both session cards draw: AI processing and upload.
import { AlertTriangle, Brain, Check, CloudUpload } from 'lucide-react';
import type { MouseEvent } from 'react';

export interface SquareLook {
  tooltip: string;
  colour: string;
  onClick?: () => void;
}

const COLOURS = {
  success: 'bg-success/15 text-success',
  error: 'bg-error/15 text-error',
  muted: 'bg-base-300 text-base-content/50',
};

/** What the AI square shows for a processing status; `onProcess` only where a click is allowed. */
export function aiSquareLook(
  session: { filePath: string | null; processingStatus: string },
  onProcess: (() => void) | undefined,
  { metricsOnlyText, completedClickable }: { metricsOnlyText: string; completedClickable: boolean },
): SquareLook {
  if (!session.filePath) return { tooltip: metricsOnlyText, colour: COLOURS.success };
  if (session.processingStatus === 'completed')
    return { tooltip: 'AI Processed', colour: COLOURS.success, onClick: completedClickable ? onProcess : undefined };
  if (session.processingStatus === 'failed') return { tooltip: 'AI Processing Failed', colour: COLOURS.error, onClick: onProcess };
  return { tooltip: 'Pending AI Processing', colour: COLOURS.muted, onClick: onProcess };
}

export function syncSquareLook(
  session: { syncFailedReason: string | null; syncedToServer: boolean },
  actions: { onSync?: () => void; onShowSyncError?: () => void },
  texts: { failed: string; synced: string; unsynced: string },
): SquareLook {
  if (session.syncFailedReason) return { tooltip: texts.failed, colour: COLOURS.error, onClick: actions.onShowSyncError };
  if (session.syncedToServer) return { tooltip: texts.synced, colour: COLOURS.success };
  return { tooltip: texts.unsynced, colour: COLOURS.muted, onClick: actions.onSync };
}

function Square({ look, icon, busy = false }: { look: SquareLook; icon: React.ReactNode; busy?: boolean }) {
  const clickable = !busy && look.onClick !== undefined;
  const onClick = (event: MouseEvent) => {
    // The squares act on their own; the card behind them must not open the viewer.
    event.stopPropagation();
    if (clickable) look.onClick?.();
  };
  return (
    <button
      type="button"
      title={busy ? 'Processing...' : look.tooltip}
      aria-label={busy ? 'Processing...' : look.tooltip}
      aria-disabled={!clickable}
      className={`flex h-7 w-7 items-center justify-center rounded ${look.colour} ${clickable ? 'cursor-pointer hover:brightness-95' : 'cursor-default'}`}
      onClick={onClick}
    >
      {busy ? <span className="loading loading-spinner loading-xs" /> : icon}
    </button>
  );
}

export function AiSquare({ look, processing }: { look: SquareLook; processing: boolean }) {
  return <Square look={look} busy={processing} icon={<Brain size={14} />} />;
}

export function SyncSquare({ look, failed, synced }: { look: SquareLook; failed: boolean; synced: boolean }) {
  const icon = failed ? <AlertTriangle size={14} /> : synced ? <Check size={14} /> : <CloudUpload size={14} />;
  return <Square look={look} icon={icon} />;
}
