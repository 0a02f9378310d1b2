// Shows the session viewer's Changes, Context and Todos tab bodies for one session until the
// viewer itself takes them.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { useParams } from 'react-router-dom';
import {
  type ChangesSession,
  ClaudeFilesView,
  formatFileSize,
  SessionChangesTab,
  SessionContextTab,
  useChangesBadge,
  useContextBadge,
} from '../components/changes';
import { ProviderIcon } from '../features/providers/catalog';
import { SessionTodosTab } from '../features/todos';
import { SESSION_TABS_SQL } from '../lib/sql';
import { executeSql, getSessionContent, type ProviderId } from '../shell';

interface Row {
  session_id: string;
  provider: ProviderId;
  file_path: string;
  cwd: string | null;
  first_commit_hash: string | null;
  latest_commit_hash: string | null;
  session_start_time: number | null;
  session_end_time: number | null;
}

const iso = (ms: number | null) => (ms === null ? null : new Date(ms).toISOString());

export function SessionTabsPage() {
  const { sessionId = '' } = useParams();
  const [tab, setTab] = useState<'changes' | 'context' | 'todos' | 'claude'>('changes');
  const [pending, setPending] = useState(false);
  const row = useQuery({
    queryKey: ['session-tabs', sessionId],
    queryFn: async () => (await executeSql<Row>(SESSION_TABS_SQL, [sessionId]))[0] ?? null,
  });
  const content = useQuery({
    queryKey: ['session-tabs-content', sessionId],
    queryFn: () => getSessionContent({ provider: row.data!.provider, filePath: row.data!.file_path, sessionId }),
    enabled: Boolean(row.data),
  });
  const session: ChangesSession | null = row.data
    ? {
        sessionId,
        cwd: row.data.cwd,
        firstCommitHash: row.data.first_commit_hash,
        latestCommitHash: row.data.latest_commit_hash,
        sessionStartTime: iso(row.data.session_start_time),
        sessionEndTime: iso(row.data.session_end_time),
      }
    : null;
  const lines = useChangesBadge(session, tab);
  const context = useContextBadge(session, tab);

  if (row.isLoading) return <span className="loading loading-spinner loading-lg text-primary" />;
  if (!session) return <p>Session not found</p>;
  return (
    <div className="space-y-4">
      <div role="tablist" className="tabs tabs-border">
        <button type="button" role="tab" className={`tab gap-2 ${tab === 'context' ? 'tab-active' : ''}`} onClick={() => setTab('context')}>
          Context
          {context && context.fileCount > 0 && <span className="badge badge-sm">{formatFileSize(context.totalSize)}</span>}
        </button>
        <button type="button" role="tab" className={`tab gap-2 ${tab === 'todos' ? 'tab-active' : ''}`} onClick={() => setTab('todos')}>
          Todos
        </button>
        <button type="button" role="tab" className={`tab gap-2 ${tab === 'claude' ? 'tab-active' : ''}`} onClick={() => setTab('claude')}>
          Claude
        </button>
        <button
          type="button"
          role="tab"
          className={`tab gap-2 ${tab === 'changes' ? 'tab-active' : ''}`}
          onClick={() => {
            setTab('changes');
            setPending(false);
          }}
        >
          Changes
          {lines && lines.additions > 0 && <span className="text-success">+{lines.additions}</span>}
          {lines && lines.deletions > 0 && <span className="text-error">-{lines.deletions}</span>}
        </button>
      </div>
      {tab === 'changes' && <SessionChangesTab session={session} pendingChanges={pending} onRefresh={() => setPending(false)} />}
      {tab === 'context' && <SessionContextTab session={session} transcript={content.data} />}
      {tab === 'todos' && <SessionTodosTab transcript={content.data} />}
      {tab === 'claude' && (
        <ClaudeFilesView
          project={{ id: sessionId, cwd: session.cwd }}
          renderLogo={(size) => <ProviderIcon providerId="claude-code" size={size} />}
        />
      )}
    </div>
  );
}
