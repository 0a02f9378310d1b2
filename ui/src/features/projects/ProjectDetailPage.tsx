import { useQuery } from '@tanstack/react-query';
import { ArrowLeft, ExternalLink, Folder, FolderOpen } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Link, useParams } from 'react-router-dom';
import { ClaudeFilesView } from '../../components/changes/ClaudeFilesView';
import { useClaudeFiles } from '../../components/changes/queries';
import { ContextFilesView } from '../../components/changes/ContextFilesView';
import { GitChangesView } from '../../components/changes/GitChangesView';
import { errorText } from '../../lib/errors';
import { openExternal, openFolder, repositoryWebAddress } from '../../lib/external';
import { getProjectById, type Project } from '../../shell';
import type { ProviderIconComponent } from '../../components/sessions/SessionCardParts';
import { formatProjectDate } from './projectFormat';
import { ProjectSessionList } from './ProjectSessionList';
import { ErrorAlert, LoadingSpinner } from '../../components/ListStates';

type TabId = 'sessions' | 'context' | 'claude' | 'changes';

function ProjectFacts({ project }: { project: Project }) {
  const address = project.githubRepo ? repositoryWebAddress(project.githubRepo) : null;
  const openRepository = () => {
    if (address) openExternal(address).catch((error: unknown) => console.error('Failed to open GitHub:', error));
  };
  return (
    <section className="card bg-base-100 shadow-sm">
      <div className="card-body gap-3">
        <div className="flex flex-wrap items-start justify-between gap-3">
          <div className="min-w-0">
            <div className="flex items-center gap-2">
              <h2 className="truncate text-xl font-semibold">{project.name}</h2>
              <span className="badge badge-outline">{project.type}</span>
            </div>
            <p className="mt-2 flex items-center gap-2 text-sm">
              <Folder size={16} className="shrink-0 text-base-content/60" />
              <code className="break-all rounded bg-base-200 px-1.5 py-0.5">{project.cwd}</code>
            </p>
            {project.githubRepo && (
              <a
                href={address ?? undefined}
                target="_blank"
                rel="noreferrer"
                className="link link-primary mt-1 block break-all text-sm"
                onClick={(event) => {
                  event.preventDefault();
                  openRepository();
                }}
              >
                {project.githubRepo}
              </a>
            )}
            <p className="mt-2 text-sm text-base-content/60">
              Created {formatProjectDate(project.createdAt)}
              {project.updatedAt !== project.createdAt && <> • Updated {formatProjectDate(project.updatedAt)}</>} •{' '}
              {project.sessionCount} sessions
            </p>
          </div>
          <div className="flex gap-2">
            <button
              type="button"
              className="btn btn-sm"
              onClick={() => openFolder(project.cwd)}
            >
              <FolderOpen size={16} /> Open Folder
            </button>
            {project.githubRepo && (
              <button type="button" className="btn btn-sm" onClick={openRepository}>
                <ExternalLink size={16} /> View on GitHub
              </button>
            )}
          </div>
        </div>
      </div>
    </section>
  );
}

function Tab({ id, current, onChoose, tooltip, children }: { id: TabId; current: TabId; onChoose: (id: TabId) => void; tooltip?: string; children: ReactNode }) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={current === id}
      title={tooltip}
      className={`tab shrink-0 gap-2 whitespace-nowrap ${current === id ? 'tab-active' : ''}`}
      onClick={() => onChoose(id)}
    >
      {children}
    </button>
  );
}

/** `ProviderIcon` comes from the frame, which owns the provider catalog. */
export function ProjectDetailPage({ ProviderIcon }: { ProviderIcon: ProviderIconComponent }) {
  const { projectId = '' } = useParams();
  const [tab, setTab] = useState<TabId>('sessions');
  const query = useQuery({
    queryKey: ['project', projectId],
    queryFn: async () => (await getProjectById(projectId)) ?? null,
    enabled: projectId !== '',
  });
  const project = query.data ?? null;
  const claudeFiles = useClaudeFiles(project?.cwd, project !== null);
  const claudeCount = claudeFiles.data?.length ?? 0;

  if (query.isLoading)
    return (
      <LoadingSpinner label="Loading project" className="min-h-[60vh]" />
    );
  const header = (
    <div className="flex flex-wrap items-center justify-between gap-3">
      <h1 className="text-2xl font-bold">Project Detail</h1>
      <Link to="/projects" className="btn btn-sm btn-ghost">
        <ArrowLeft size={16} /> Back to Projects
      </Link>
    </div>
  );
  if (!project)
    return (
      <div className="flex flex-col gap-4">
        {header}
        <ErrorAlert message={query.error ? errorText(query.error) : 'Project not found'} />
      </div>
    );
  const viewSession = { sessionId: `project-${project.id}`, cwd: project.cwd };
  const shownTab = tab === 'claude' && claudeCount === 0 ? 'sessions' : tab;
  return (
    <div className="flex flex-col gap-4">
      {header}
      <ProjectFacts project={project} />
      <div role="tablist" className="tabs tabs-border flex-wrap">
        <Tab id="sessions" current={shownTab} onChoose={setTab}>
          Recent Sessions <span className="badge badge-sm">{project.sessionCount}</span>
        </Tab>
        <Tab id="context" current={shownTab} onChoose={setTab} tooltip="Context Files">
          Context
        </Tab>
        {claudeCount > 0 && (
          <Tab id="claude" current={shownTab} onChoose={setTab} tooltip="Claude Configuration">
            <ProviderIcon providerId="claude-code" size={16} /> Claude <span className="badge badge-sm">{claudeCount}</span>
          </Tab>
        )}
        <Tab id="changes" current={shownTab} onChoose={setTab} tooltip="Git Changes">
          Changes
        </Tab>
      </div>
      <div>
        {shownTab === 'sessions' && <ProjectSessionList projectId={project.id} ProviderIcon={ProviderIcon} />}
        {shownTab === 'context' && <ContextFilesView session={viewSession} transcript={null} hideBanner />}
        {shownTab === 'claude' && <ClaudeFilesView project={{ id: project.id, cwd: project.cwd }} />}
        {shownTab === 'changes' && (
          <GitChangesView
            session={{ ...viewSession, firstCommitHash: 'HEAD', latestCommitHash: 'HEAD', sessionStartTime: null, sessionEndTime: null }}
            hideInfo
          />
        )}
      </div>
    </div>
  );
}
