import { providerLogsKey } from '../../lib/providerLogs';
import type { ProviderId } from '../../shell';

export const providerKeys = {
  directoryExists: (path: string) => ['directory-exists', path] as const,
  folders: (providerId: string, homeDirectory: string) => ['provider-folders', providerId, homeDirectory] as const,
  config: (providerId: string) => ['providerConfig', providerId] as const,
  projects: (providerId: string, directory: string) => ['projects', providerId, directory] as const,
  logs: providerLogsKey,
  setupInstructions: (providerId: string) => ['setup-instructions', providerId] as const,
  // Under "local-sessions": whatever makes the lists stale makes the count stale too.
  sessionCount: (providerId: string) => ['local-sessions', 'count', providerId] as const,
};

export const watcherStatusKeys: Record<ProviderId, readonly [string]> = {
  'claude-code': ['claude-watcher-status'],
  codex: ['codex-watcher-status'],
  'github-copilot': ['copilot-watcher-status'],
  cursor: ['cursor-watcher-status'],
  opencode: ['opencode-watcher-status'],
  'gemini-code': ['gemini-watcher-status'],
};

/** A finished rescan changes what every session list shows: "local-sessions" and all below it. */
export const staleAfterRescan = [['local-sessions']] as const;
