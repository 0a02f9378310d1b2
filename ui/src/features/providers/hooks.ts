// The provider screens read and change provider state only through these hooks, so two screens
// showing the same thing share one cache entry, one request and one poll.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../lib/errors';
import { PROVIDER_SESSION_COUNT_SQL } from '../../lib/sql';
import { useBackendEvent } from '../../lib/events';
import { useToastStore } from '../../stores/toastStore';
import {
  checkDirectoryExists,
  executeSql,
  getProviderFolders,
  loadProviderConfig,
  loadSetupInstructions,
  onRescanProgress,
  saveProviderConfig,
  scanProjects,
  watchers,
  type CursorWatcherStatus,
  type ProviderConfig,
  type ProviderId,
  type RescanProgress,
  type WatcherStatus,
} from '../../shell';
import type { ProviderCatalogEntry } from './catalog';
import { providerKeys, watcherStatusKeys } from './keys';

const SECOND = 1000;

/** A failed change says why; the cache keeps what it had, and the next poll shows the real state. */
const reportFailure = (what: string) => (error: unknown) => useToastStore.getState().error(`${what}: ${errorText(error)}`);
const COMPLETE_SHOWN_MS = 3_000;

export function useDirectoryExists(path: string, enabled = true) {
  return useQuery({
    queryKey: providerKeys.directoryExists(path),
    queryFn: () => checkDirectoryExists(path),
    enabled: enabled && path !== '',
    staleTime: 30 * SECOND,
  });
}

/**
 * Whether the provider's home and the folder its sessions are read from exist while its home
 * field holds `homeDirectory`: asked of the back end where it decides them, else both the home.
 * Undefined until answered; `read` is the home folder the back end reads, when it decides it.
 */
export function useProviderFolders(entry: ProviderCatalogEntry | undefined, homeDirectory: string) {
  const asked = entry?.foldersFromBackEnd === true;
  const folders = useQuery({
    queryKey: providerKeys.folders(entry?.id ?? '', homeDirectory),
    queryFn: () => getProviderFolders({ providerId: entry!.id, homeDirectory }),
    enabled: asked,
    staleTime: 30 * SECOND,
  });
  const home = useDirectoryExists(asked ? (folders.data?.home ?? '') : homeDirectory);
  const sessions = useDirectoryExists(asked ? (folders.data?.sessions ?? '') : homeDirectory);
  return { home: home.data, sessions: sessions.data, read: asked ? folders.data?.home : undefined };
}

/** Sessions of the provider in the database; a rescan makes it stale with the lists. */
export function useRecordedSessionCount(providerId: ProviderId) {
  return useQuery({
    queryKey: providerKeys.sessionCount(providerId),
    queryFn: async () => Number((await executeSql(PROVIDER_SESSION_COUNT_SQL, [providerId]))[0]?.session_count ?? 0),
  });
}

export function useProviderConfig(providerId: ProviderId) {
  return useQuery({
    queryKey: providerKeys.config(providerId),
    queryFn: () => loadProviderConfig(providerId),
    staleTime: 300 * SECOND,
  });
}

export function useProviderProjects(providerId: ProviderId | '', directory: string) {
  return useQuery({
    queryKey: providerKeys.projects(providerId, directory),
    queryFn: () => scanProjects({ providerId: providerId as ProviderId, directory }),
    enabled: providerId !== '' && directory !== '',
    staleTime: 120 * SECOND,
  });
}

export function useWatcherStatus(provider: ProviderId) {
  return useQuery({
    queryKey: watcherStatusKeys[provider],
    queryFn: (): Promise<WatcherStatus | CursorWatcherStatus> => watchers[provider].status(),
    refetchInterval: 2 * SECOND,
  });
}

// Log views outside the provider screens read the same entry, so the query lives in lib.
export { useProviderLogs } from '../../lib/providerLogs';

/** A guide that cannot be loaded is null, never an error: there is none for some providers. */
export function useSetupInstructions(providerId: ProviderId, fileName: string | undefined) {
  return useQuery({
    queryKey: providerKeys.setupInstructions(providerId),
    queryFn: async () => {
      try {
        return await loadSetupInstructions(fileName!);
      } catch (error) {
        console.error(`Failed to load setup instructions for ${providerId}:`, error);
        return null;
      }
    },
    enabled: !!fileName,
    staleTime: 3600 * SECOND,
    gcTime: 24 * 3600 * SECOND,
  });
}

export function useSaveProviderConfig() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: saveProviderConfig,
    onSuccess: (_reply, { providerId, config }) => {
      client.setQueryData<ProviderConfig>(providerKeys.config(providerId), config);
      // Not awaited: the save is done once the back end has it; the read-back follows. The
      // back end has started, restarted or stopped the watcher to follow the save.
      void client.invalidateQueries({ queryKey: providerKeys.config(providerId) });
      void client.invalidateQueries({ queryKey: watcherStatusKeys[providerId] });
    },
    onError: reportFailure('Failed to save the provider settings'),
  });
}

export function useStartWatcher(provider: ProviderId) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (projects: string[]) => watchers[provider].start(projects),
    onSuccess: () => client.invalidateQueries({ queryKey: watcherStatusKeys[provider] }),
    onError: reportFailure('Failed to start the watcher'),
  });
}

export function useStopWatcher(provider: ProviderId) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => watchers[provider].stop(),
    onSuccess: () => client.invalidateQueries({ queryKey: watcherStatusKeys[provider] }),
    onError: reportFailure('Failed to stop the watcher'),
  });
}

export function useRescanProgress(providerId: string) {
  const [progress, setProgress] = useState<RescanProgress | null>(null);

  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useBackendEvent(
    onRescanProgress,
    (payload) => {
      if (payload.provider !== providerId) return;
      setProgress(payload);
      // The clear comes 3 s after "complete" even when more payloads arrive meanwhile.
      if (payload.phase === 'complete') timers.current.push(setTimeout(() => setProgress(null), COMPLETE_SHOWN_MS));
    },
    'Failed to listen for rescan progress:',
    providerId,
  );
  useEffect(
    () => () => {
      timers.current.forEach(clearTimeout);
      timers.current = [];
      setProgress(null);
    },
    [providerId],
  );

  return { progress, reset: () => setProgress(null) };
}
