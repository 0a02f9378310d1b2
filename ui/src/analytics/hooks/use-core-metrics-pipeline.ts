import { useEffect } from 'react';
import { onSessionUpdated } from '../../shell/commands';
import { useConfigStore } from '../../stores/configStore';
import { CoreMetricsPipeline } from '../store/pipeline';
import { shellBackend, useInvalidateSession } from './backend';

export function useCoreMetricsPipeline(): void {
  const invalidate = useInvalidateSession();
  useEffect(() => {
    const pipeline = new CoreMetricsPipeline({
      backend: shellBackend,
      debounceSeconds: () => useConfigStore.getState().systemConfig.coreMetricsDebounceSeconds,
      onStored: invalidate,
    });
    let stop: (() => Promise<void>) | undefined;
    let live = true;
    onSessionUpdated((sessionId) => pipeline.sessionUpdated(sessionId))
      .then(
        (unlisten) => (live ? (stop = unlisten) : void unlisten()),
        (error: unknown) => console.error('Failed to listen for session updates:', error),
      )
      // Once listening, so a change that lands meanwhile is not missed between the two.
      .then(() => {
        if (live) void pipeline.queuePending();
      });
    return () => {
      live = false;
      pipeline.stop();
      void stop?.();
    };
  }, [invalidate]);
}
