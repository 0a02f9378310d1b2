import { useEffect, useRef } from 'react';
import { useConfigStore } from '../../stores/configStore';
import { AI_PASS_INTERVAL_MS, hasAnyKey, processSessionWithAi, runAiPass } from '../ai/analysis';
import { shellBackend, useInvalidateSession } from './backend';
import { currentAiSettings } from './use-ai-processing';
import { useSignedInUser } from './use-signed-in-user';

/**
 * Analyses recently ended sessions: a pass at mount and every minute while a key is set. A new
 * key, model, preferred provider, delay or signed-in user restarts it with an immediate pass.
 */
export function useDelayedAiProcessing(): void {
  const invalidate = useInvalidateSession();
  const systemConfig = useConfigStore((s) => s.systemConfig);
  const keys = useConfigStore((s) => s.aiApiKeys);
  const user = useSignedInUser();
  const handling = useRef(new Set<string>());

  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | undefined;
    let live = true;
    const pass = async () => {
      const settings = await currentAiSettings();
      if (!live || !hasAnyKey(settings.keys)) return;
      await runAiPass({
        backend: shellBackend,
        delayMinutes: useConfigStore.getState().systemConfig.aiProcessingDelayMinutes,
        handling: handling.current,
        analyse: (sessionId, session) => processSessionWithAi(shellBackend, settings, sessionId, session, { user }),
        onDone: invalidate,
      });
    };
    void currentAiSettings().then((settings) => {
      if (!live || !hasAnyKey(settings.keys)) return;
      void pass();
      timer = setInterval(() => void pass(), AI_PASS_INTERVAL_MS);
    });
    return () => {
      live = false;
      if (timer !== undefined) clearInterval(timer);
    };
  }, [systemConfig, keys, user, invalidate]);
}
