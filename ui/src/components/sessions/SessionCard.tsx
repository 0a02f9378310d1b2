// stand-in: replaced at merge
import type { ComponentType } from 'react';
import type { SessionListEntry } from './types';

export function SessionCard({
  session,
  isActive,
  onViewSession,
  ProviderIcon,
}: {
  session: SessionListEntry;
  isActive: boolean;
  onViewSession: (sessionId: string) => void;
  ProviderIcon: ComponentType<{ providerId: string; size?: number }>;
}) {
  return (
    <button
      type="button"
      className="card w-full bg-base-100 text-left shadow-sm hover:shadow-md"
      onClick={() => onViewSession(session.sessionId)}
    >
      <div className="card-body flex-row items-center gap-3 p-4">
        <ProviderIcon providerId={session.provider} size={24} />
        <div className="min-w-0 flex-1">
          <p className="truncate font-medium">{session.projectName}</p>
          <p className="truncate font-mono text-xs text-base-content/60">{session.sessionId}</p>
        </div>
        {isActive && <span className="badge badge-success badge-sm">LIVE</span>}
        <span className="text-sm text-base-content/70">
          {session.sessionEndTime ? new Date(session.sessionEndTime).toLocaleString() : 'In progress'}
        </span>
      </div>
    </button>
  );
}
