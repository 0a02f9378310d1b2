// The session viewer's Changes and Context tab bodies, given the viewer's session record.
import { ContextFilesView } from './ContextFilesView';
import { GitChangesView } from './GitChangesView';
import { type ChangesSession, epochMs } from './session';

export interface SessionChangesTabProps {
  session: ChangesSession;
  /** Set while the session changed since the diff was last fetched. */
  pendingChanges: boolean;
  /** Clears the pending-changes flag. */
  onRefresh: () => void;
}

export function SessionChangesTab({ session, pendingChanges, onRefresh }: SessionChangesTabProps) {
  return (
    <GitChangesView
      session={{
        sessionId: session.sessionId,
        cwd: session.cwd,
        firstCommitHash: session.firstCommitHash,
        latestCommitHash: session.latestCommitHash,
        sessionStartTime: epochMs(session.sessionStartTime),
        sessionEndTime: epochMs(session.sessionEndTime),
      }}
      pendingChanges={pendingChanges}
      onRefresh={onRefresh}
    />
  );
}

export function SessionContextTab({ session, transcript }: { session: ChangesSession; transcript: string | null | undefined }) {
  if (!session.cwd) return null;
  return <ContextFilesView session={{ sessionId: session.sessionId, cwd: session.cwd }} transcript={transcript} />;
}
