import { FileText } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Navigate, useParams, useSearchParams } from 'react-router-dom';
import { ProviderLogViewer } from '../../components/ProviderLogViewer';
import { providerById } from './catalog';
import { ProviderSettingsCard } from './ProviderSettingsCard';

export function ProviderPage() {
  const { providerId = '' } = useParams();
  const [searchParams, setSearchParams] = useSearchParams();
  const agent = providerById(providerId);
  const [showLogs, setShowLogs] = useState(false);

  // The parameter opens the log view; only "Back" closes it.
  const logsAsked = searchParams.get('showLogs') === 'true';
  useEffect(() => {
    if (logsAsked) setShowLogs(true);
  }, [logsAsked]);

  if (!agent) return <Navigate to="/overview" replace />;

  if (showLogs) {
    return (
      <div className="-m-6 flex h-[calc(100vh-60px)] flex-col">
        <ProviderLogViewer
          provider={agent.id}
          providerName={agent.name}
          showBackButton
          onBack={() => {
            setShowLogs(false);
            // Without the parameter the layout gives the settings card its usual width again.
            if (logsAsked) {
              setSearchParams(
                (params) => {
                  params.delete('showLogs');
                  return params;
                },
                { replace: true },
              );
            }
          }}
        />
      </div>
    );
  }

  return (
    <ProviderSettingsCard
      // A fresh card per provider: nothing typed or pending carries over to another one.
      key={agent.id}
      agent={agent}
      headerActions={
        <button type="button" className="btn btn-ghost btn-sm" data-tour="provider-logs-button" onClick={() => setShowLogs(true)}>
          <FileText className="h-4 w-4" aria-hidden />
          Logs
        </button>
      }
    />
  );
}
