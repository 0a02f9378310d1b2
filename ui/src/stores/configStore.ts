// Settings the analytics reads: timings and model choices persist in local storage; the AI keys
// live in the desktop's secret store and only in memory here, never in local storage or a log.
import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { deleteSecret, getSecret, setSecret } from '../shell';

export type AiVendor = 'claude' | 'gemini' | 'openai';
export type PreferredAiProvider = 'auto' | AiVendor;

export const AI_VENDORS: readonly AiVendor[] = ['claude', 'gemini', 'openai'];
export const CONFIG_STORAGE_KEY = 'tessaroke-config-storage';

export interface SystemConfig {
  coreMetricsDebounceSeconds: number;
  aiProcessingDelayMinutes: number;
  /** Absent means "auto". */
  preferredAiProvider?: PreferredAiProvider;
  /** Absent means the analysis uses its own default. */
  aiModels?: Partial<Record<AiVendor, string>>;
}

export const DEFAULT_SYSTEM_CONFIG: SystemConfig = { coreMetricsDebounceSeconds: 10, aiProcessingDelayMinutes: 10 };

interface ConfigState {
  aiApiKeys: Partial<Record<AiVendor, string>>;
  systemConfig: SystemConfig;
  /** Writes through to the secret store; the key is in memory only once it is stored there. */
  setAiApiKey: (vendor: AiVendor, key: string) => Promise<void>;
  deleteAiApiKey: (vendor: AiVendor) => Promise<void>;
  /** Reads the secret store, so it is current even before the keys were loaded. */
  getAiApiKey: (vendor: AiVendor) => Promise<string | undefined>;
  updateSystemConfig: (partial: Partial<SystemConfig>) => void;
  setPreferredAiProvider: (value: PreferredAiProvider) => void;
  setAiModel: (vendor: AiVendor, model: string) => void;
  getAiModel: (vendor: AiVendor) => string | undefined;
}

type LegacyKeys = Record<string, unknown>;

/** Keys an earlier form kept in the stored value; read before the store can rewrite that value. */
function readLegacyKeys(): LegacyKeys | null {
  try {
    const keys = JSON.parse(localStorage.getItem(CONFIG_STORAGE_KEY) ?? 'null')?.state?.aiApiKeys;
    return keys && typeof keys === 'object' ? (keys as LegacyKeys) : null;
  } catch {
    return null;
  }
}

// Until they are safely in the secret store, every write of the stored value keeps them, so a
// failed move loses nothing and is tried again at the next start.
let pendingLegacyKeys = readLegacyKeys();

const configStorage = createJSONStorage(() => ({
  getItem: (name) => localStorage.getItem(name),
  removeItem: (name) => localStorage.removeItem(name),
  setItem: (name, value) => {
    if (!pendingLegacyKeys) return localStorage.setItem(name, value);
    const parsed = JSON.parse(value) as { state: Record<string, unknown> };
    localStorage.setItem(name, JSON.stringify({ ...parsed, state: { ...parsed.state, aiApiKeys: pendingLegacyKeys } }));
  },
}));

const reportedReadFailures = new Set<string>();

export const useConfigStore = create<ConfigState>()(
  persist(
    (set, get) => ({
      aiApiKeys: {},
      systemConfig: DEFAULT_SYSTEM_CONFIG,
      setAiApiKey: async (vendor, key) => {
        await setSecret(vendor, key);
        set((state) => ({ aiApiKeys: withKey(state.aiApiKeys, vendor, key) }));
      },
      deleteAiApiKey: async (vendor) => {
        await deleteSecret(vendor);
        set((state) => ({ aiApiKeys: withKey(state.aiApiKeys, vendor, '') }));
      },
      getAiApiKey: async (vendor) => {
        try {
          return (await getSecret(vendor)) || undefined;
        } catch (error) {
          // Each reason once a page: a missing keyring would otherwise be reported for every key, every time.
          const reason = errorMessage(error);
          if (!reportedReadFailures.has(reason)) {
            reportedReadFailures.add(reason);
            console.error(`Failed to read the ${vendor} API key:`, reason);
          }
          return undefined;
        }
      },
      updateSystemConfig: (partial) => set((state) => ({ systemConfig: { ...state.systemConfig, ...partial } })),
      setPreferredAiProvider: (preferredAiProvider) =>
        set((state) => ({ systemConfig: { ...state.systemConfig, preferredAiProvider } })),
      setAiModel: (vendor, model) =>
        set((state) => ({
          systemConfig: { ...state.systemConfig, aiModels: { ...state.systemConfig.aiModels, [vendor]: model } },
        })),
      getAiModel: (vendor) => get().systemConfig.aiModels?.[vendor],
    }),
    {
      name: CONFIG_STORAGE_KEY,
      version: 0,
      storage: configStorage,
      partialize: ({ systemConfig }) => ({ systemConfig }),
      // Only systemConfig is taken from storage: keys an earlier form stored there are migrated,
      // never loaded into the state from local storage.
      merge: (persisted, current) => {
        const stored = (persisted ?? {}) as { systemConfig?: SystemConfig };
        return stored.systemConfig ? { ...current, systemConfig: stored.systemConfig } : current;
      },
    },
  ),
);

function withKey(keys: Partial<Record<AiVendor, string>>, vendor: AiVendor, key: string) {
  const next = { ...keys };
  if (key) next[vendor] = key;
  else delete next[vendor];
  return next;
}

// The error text of the secret store never holds the key, but a vendor error might echo input.
function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Moves keys an earlier form kept in local storage into the secret store, then drops them there. */
export async function migrateStoredAiKeys(): Promise<void> {
  const keys = pendingLegacyKeys;
  if (!keys) return;
  for (const vendor of AI_VENDORS) {
    const key = keys[vendor];
    if (typeof key === 'string' && key) await setSecret(vendor, key);
  }
  pendingLegacyKeys = null;
  const { systemConfig } = useConfigStore.getState();
  localStorage.setItem(CONFIG_STORAGE_KEY, JSON.stringify({ state: { systemConfig }, version: 0 }));
}

/** At start: migrate, then hold the stored keys in memory. A store that cannot be read means no keys. */
export async function loadAiApiKeys(): Promise<void> {
  try {
    await migrateStoredAiKeys();
  } catch (error) {
    console.error('Failed to move AI keys into the secret store:', errorMessage(error));
  }
  const entries = await Promise.all(
    AI_VENDORS.map(async (vendor) => [vendor, await useConfigStore.getState().getAiApiKey(vendor)] as const),
  );
  const aiApiKeys: Partial<Record<AiVendor, string>> = {};
  for (const [vendor, key] of entries) if (key) aiApiKeys[vendor] = key;
  useConfigStore.setState({ aiApiKeys });
}
