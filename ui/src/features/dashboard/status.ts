// The provider status, one word for one provider's configuration, and the dashboard's totals.
import type { ProviderConfig, ProviderId } from '../../shell';

export type ProviderStatus = 'not-installed' | 'disabled' | 'local-only' | 'metrics-only' | 'full-sync';

const BY_SYNC_MODE: Record<string, ProviderStatus> = {
  Nothing: 'local-only',
  'Metrics Only': 'metrics-only',
  'Transcript and Metrics': 'full-sync',
};

/** `folderExists` undefined means the folder has not been checked yet: that is not "missing". */
export function deriveProviderStatus(config: ProviderConfig | null | undefined, folderExists: boolean | undefined): ProviderStatus {
  if (folderExists === false) return 'not-installed';
  if (!config || !config.enabled) return 'disabled';
  const status = Object.hasOwn(BY_SYNC_MODE, config.syncMode) ? BY_SYNC_MODE[config.syncMode] : undefined;
  if (status) return status;
  console.warn(`Invalid syncMode: ${String(config.syncMode)}. Defaulting to disabled.`);
  return 'disabled';
}

export const isActiveStatus = (status: ProviderStatus) => status !== 'disabled' && status !== 'not-installed';

/** The dashboard's own names and order, not the catalog's. */
export const DASHBOARD_PROVIDERS: readonly { id: ProviderId; name: string }[] = [
  { id: 'claude-code', name: 'Claude Code' },
  { id: 'cursor', name: 'Cursor' },
  { id: 'github-copilot', name: 'GitHub Copilot' },
  { id: 'opencode', name: 'OpenCode' },
  { id: 'codex', name: 'Codex' },
  { id: 'gemini-code', name: 'Gemini Code' },
];

export interface DurationDisplay {
  value: number;
  unit: string;
  subValue?: number;
  subUnit?: string;
}

/** The largest whole unit with the remainder in the next one; units stay plural. */
export function totalDurationDisplay(totalMs: number): DurationDisplay {
  const minutes = Math.floor(Math.max(totalMs, 0) / 60_000);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (days > 0) return { value: days, unit: 'days', subValue: hours % 24, subUnit: 'hrs' };
  if (hours > 0) return { value: hours, unit: 'hours', subValue: minutes % 60, subUnit: 'min' };
  return { value: minutes, unit: 'minutes' };
}
