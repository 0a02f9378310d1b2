import { ChevronLeft, FileText } from 'lucide-react';
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { PageTitle } from '../../components/PageTitle';
import { ProviderLogViewer } from '../../components/ProviderLogViewer';
import type { ProviderConfig } from '../../shell';
import { providerCatalog, ProviderIcon, type ProviderCatalogEntry } from '../providers/catalog';
import { useProviderConfig } from '../providers/hooks';

export function projectsText(config: Pick<ProviderConfig, 'projectSelection' | 'selectedProjects'>): string {
  return config.projectSelection === 'ALL' ? 'All projects' : `${config.selectedProjects?.length ?? 0} selected`;
}

function LogoTile({ providerId, tile, logo }: { providerId: string; tile: string; logo: number }) {
  return (
    <span className={`inline-flex shrink-0 items-center justify-center rounded-lg bg-base-200 ${tile}`}>
      <ProviderIcon providerId={providerId} size={logo} />
    </span>
  );
}

export function AgentOverviewCard({ agent, onConfigure }: { agent: ProviderCatalogEntry; onConfigure: () => void }) {
  const [showLogs, setShowLogs] = useState(false);
  const config = useProviderConfig(agent.id);
  // A configuration that cannot be read counts as off.
  const enabled = config.data?.enabled === true;

  if (showLogs) {
    return (
      <section className="card bg-base-100 shadow-sm" aria-label={agent.name}>
        <div className="card-body gap-3">
          <div className="flex items-center gap-3">
            <LogoTile providerId={agent.id} tile="h-8 w-8" logo={20} />
            <h2 className="flex-1 text-lg font-semibold">{agent.name} Logs</h2>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => setShowLogs(false)}>
              <ChevronLeft className="h-4 w-4" aria-hidden />
              Back
            </button>
          </div>
          <div className="h-96">
            <ProviderLogViewer provider={agent.id} />
          </div>
        </div>
      </section>
    );
  }

  return (
    <section className="card bg-base-100 shadow-sm" aria-label={agent.name}>
      <div className="card-body gap-3">
        <div className="flex flex-wrap items-center gap-4">
          <button
            type="button"
            className="flex min-w-0 flex-1 items-center gap-3 text-left hover:opacity-70"
            onClick={onConfigure}
          >
            <LogoTile providerId={agent.id} tile="h-10 w-10" logo={28} />
            <span className="min-w-0">
              <span className="block font-semibold">{agent.name}</span>
              <span className="block text-sm text-base-content/70">{agent.description}</span>
            </span>
          </button>
          <div className="flex items-center gap-2">
            {config.isLoading ? (
              <span className="loading loading-spinner loading-sm" aria-label="Loading configuration" />
            ) : (
              <span className="flex items-center gap-2 text-sm">
                <span className={`h-2.5 w-2.5 rounded-full ${enabled ? 'bg-success' : 'bg-base-content/30'}`} aria-hidden />
                {enabled ? 'Enabled' : 'Disabled'}
              </span>
            )}
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => setShowLogs(true)}>
              <FileText className="h-4 w-4" aria-hidden />
              Logs
            </button>
            <button type="button" className="btn btn-primary btn-sm" onClick={onConfigure}>
              Configure
            </button>
          </div>
        </div>
        {enabled && config.data && (
          <div className="flex flex-col gap-1 border-t border-base-300 pt-3 text-sm">
            <p>
              <span className="text-base-content/70">Home: </span>
              <span className="font-mono">{config.data.homeDirectory || agent.defaultHomeDirectory}</span>
            </p>
            <p>
              <span className="text-base-content/70">Projects: </span>
              {projectsText(config.data)}
            </p>
          </div>
        )}
      </div>
    </section>
  );
}

export function OverviewPage() {
  const navigate = useNavigate();
  return (
    <div className="flex flex-col gap-6">
      <PageTitle title="Overview" line="Overview of all your coding agents and their status" />
      <div className="flex flex-col gap-4">
        {providerCatalog.map((agent) => (
          <AgentOverviewCard key={agent.id} agent={agent} onConfigure={() => navigate(`/provider/${agent.id}`)} />
        ))}
      </div>
    </div>
  );
}
