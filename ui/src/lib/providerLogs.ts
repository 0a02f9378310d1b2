// The one query for a log: the logs page, the provider page and every embedded log viewer read
// through it, so two views of the same log and line count share one request and one poll.
import { useQuery } from '@tanstack/react-query';
import { getProviderLogs, type LogName } from '../shell';

export const providerLogsKey = (provider: string, maxLines?: number) => ['provider-logs', provider, maxLines] as const;

export function useProviderLogs(provider: LogName | '', maxLines?: number) {
  return useQuery({
    queryKey: providerLogsKey(provider, maxLines),
    queryFn: () => getProviderLogs({ provider: provider as LogName, maxLines }),
    enabled: provider !== '',
    refetchInterval: 5_000,
  });
}
