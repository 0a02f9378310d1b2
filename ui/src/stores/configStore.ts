// Stand-in for the settings store: the names the analytics hooks read, with their defaults.
import { create } from 'zustand';
import { getSecret } from '../shell/secrets';

export type AiVendor = 'claude' | 'gemini' | 'openai';

export interface SystemConfig {
  aiProcessingDelayMinutes: number;
  coreMetricsDebounceSeconds: number;
  preferredAiProvider?: 'auto' | AiVendor;
  aiModels: Partial<Record<AiVendor, string>>;
}

interface ConfigState {
  systemConfig: SystemConfig;
  updateSystemConfig: (partial: Partial<SystemConfig>) => void;
  getAiModel: (vendor: AiVendor) => string | undefined;
  getAiApiKey: (vendor: AiVendor) => Promise<string | null>;
}

export const useConfigStore = create<ConfigState>()((set, get) => ({
  systemConfig: { aiProcessingDelayMinutes: 10, coreMetricsDebounceSeconds: 10, aiModels: {} },
  updateSystemConfig: (partial) => set((state) => ({ systemConfig: { ...state.systemConfig, ...partial } })),
  getAiModel: (vendor) => get().systemConfig.aiModels[vendor] || undefined,
  getAiApiKey: async (vendor) => {
    try {
      return (await getSecret(vendor)) || null;
    } catch {
      // No reachable secret store means no key.
      return null;
    }
  },
}));
