import { FolderGit2, RefreshCw } from 'lucide-react';
import type { MouseEvent } from 'react';
import { Link } from 'react-router-dom';
import { useProjects } from '../../components/projects/useProjects';
import type { Project } from '../../shell';
import { openExternal, repositoryWebAddress } from '../../lib/external';
import { formatProjectDate, plural, projectType, repositoryLabel } from './projectFormat';
import { EmptyState, ErrorAlert, LoadingSpinner } from '../../components/ListStates';

function RepositoryButton({ remote }: { remote: string }) {
  const address = repositoryWebAddress(remote);
  const open = (event: MouseEvent) => {
    // The card is a link to the detail; the button must not follow it.
    event.preventDefault();
    event.stopPropagation();
    if (address) openExternal(address).catch((error: unknown) => console.error('Failed to open GitHub:', error));
  };
  return (
    <button
      type="button"
      className="btn btn-ghost btn-xs max-w-full justify-start gap-1 truncate font-mono normal-case"
      title={address ?? remote}
      onClick={open}
    >
      <FolderGit2 size={14} className="shrink-0" />
      <span className="truncate">{repositoryLabel(remote)}</span>
    </button>
  );
}

function ProjectCard({ project }: { project: Project }) {
  const type = projectType(project.type);
  return (
    <Link
      to={`/projects/${encodeURIComponent(project.id)}`}
      className="card border border-base-300 bg-base-100 shadow-sm transition hover:border-primary hover:shadow-md"
      aria-label={`Project ${project.name}`}
    >
      <div className="card-body gap-2 p-4">
        <div className="flex items-center justify-between gap-2">
          <h2 className="truncate font-semibold" title={project.name}>
            {project.name}
          </h2>
          <span className={`badge badge-sm shrink-0 ${type.colour}`}>{type.label}</span>
        </div>
        {project.githubRepo && <RepositoryButton remote={project.githubRepo} />}
        <div className="flex items-center justify-between text-sm text-base-content/70">
          <span>{plural(project.sessionCount, 'session')}</span>
          <span>Last activity: {formatProjectDate(project.updatedAt)}</span>
        </div>
      </div>
    </Link>
  );
}

export function ProjectsPage() {
  // In the order received: most recently updated first.
  const { projects, loading, error, refresh } = useProjects();
  if (loading && projects.length === 0)
    return (
      <LoadingSpinner label="Loading projects" />
    );
  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <div>
          <h1 className="text-2xl font-bold">Projects</h1>
          <p className="text-sm text-base-content/60">
            {projects.length} {projects.length === 1 ? 'project' : 'projects'} found
          </p>
        </div>
        <button type="button" className="btn btn-sm btn-ghost" onClick={() => void refresh()}>
          <RefreshCw size={16} className={loading ? 'animate-spin' : ''} /> Refresh
        </button>
      </div>
      {error ? (
        <ErrorAlert message={error} />
      ) : projects.length === 0 ? (
        <EmptyState title="No projects found" text="Projects will appear here as sessions are detected" />
      ) : (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
          {projects.map((project) => (
            <ProjectCard key={project.id} project={project} />
          ))}
        </div>
      )}
    </div>
  );
}
