import { useCallback, useEffect, useState } from 'react';
import { fetch } from '../../shell/fetch';
import { useConfigStore } from '../../stores/configStore';
import { hasAnyKey, processSessionWithAi as analyse, type AiSettings, type Progress } from '../ai/analysis';
import { errorMessage } from '../metrics/base';
import type { ParsedTranscript } from '../parser/types';
import { shellBackend } from './backend';
import { useSignedInUser } from './use-signed-in-user';

/** The AI settings as they are now: keys from the secret store, models and choice from the settings. */
export async function currentAiSettings(): Promise<AiSettings> {
  const store = useConfigStore.getState();
  const [claude, gemini, openai] = await Promise.all([
    store.getAiApiKey('claude'),
    store.getAiApiKey('gemini'),
    store.getAiApiKey('openai'),
  ]);
  return {
    keys: { claude, gemini, openai },
    preferredAiProvider: store.systemConfig.preferredAiProvider,
    models: { claude: store.getAiModel('claude'), gemini: store.getAiModel('gemini'), openai: store.getAiModel('openai') },
    fetch,
  };
}

export function useAiProcessing() {
  const [processing, setProcessing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [keysSet, setKeysSet] = useState(false);
  const systemConfig = useConfigStore((s) => s.systemConfig);
  const keys = useConfigStore((s) => s.aiApiKeys);
  const user = useSignedInUser();

  useEffect(() => {
    let live = true;
    void currentAiSettings().then((settings) => live && setKeysSet(hasAnyKey(settings.keys)));
    return () => {
      live = false;
    };
  }, [systemConfig, keys]);

  const processSessionWithAi = useCallback(
    async (sessionId: string, session: ParsedTranscript, progress?: (p: Progress) => void) => {
      setProcessing(true);
      setError(null);
      try {
        const settings = await currentAiSettings();
        setKeysSet(hasAnyKey(settings.keys));
        return await analyse(shellBackend, settings, sessionId, session, { progress, user });
      } catch (e) {
        setError(errorMessage(e));
        throw e;
      } finally {
        setProcessing(false);
      }
    },
    [user],
  );
  const hasApiKey = useCallback(() => keysSet, [keysSet]);
  return { processSessionWithAi, processing, error, hasApiKey };
}
