// stand-in: replaced at merge
import { useQuery } from '@tanstack/react-query';
import { ChevronLeft } from 'lucide-react';
import { getProviderLogs, type LogName } from '../shell';

interface Props {
  provider: string;
  showBackButton?: boolean;
  onBack?: () => void;
  providerName?: string;
}

export function ProviderLogViewer({ provider, showBackButton = false, onBack, providerName }: Props) {
  const logs = useQuery({
    queryKey: ['provider-logs', provider, 100],
    queryFn: () => getProviderLogs({ provider: provider as LogName, maxLines: 100 }),
    refetchInterval: 5_000,
  });
  const entries = logs.data ?? [];
  return (
    <div className="flex h-full flex-col">
      <div className="flex items-center gap-2 border-b border-base-300 bg-base-100 p-3">
        {showBackButton && onBack && (
          <button type="button" className="btn btn-ghost btn-sm" onClick={onBack}>
            <ChevronLeft className="h-4 w-4" aria-hidden />
            Back
          </button>
        )}
        {providerName && <h2 className="font-semibold">{providerName} Logs</h2>}
      </div>
      <div className="flex-1 overflow-auto bg-black p-2 font-mono text-xs text-gray-200">
        {entries.length === 0 && <p>{logs.isLoading ? 'Loading logs...' : 'No logs available'}</p>}
        {entries.map((entry, index) => (
          <div key={index}>
            <span className="text-gray-500">{entry.timestamp}</span> {entry.level} {entry.message}
          </div>
        ))}
      </div>
    </div>
  );
}
