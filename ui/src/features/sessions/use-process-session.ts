// The header's process action: core metrics, then the AI analysis when a key is set.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useState } from 'react';
import { ProcessorRegistry } from '../../analytics';
import { useAiProcessing, useSessionProcessing } from '../../analytics/hooks';
import { errorText } from '../../lib/errors';
import { getSessionContent, type ProviderId } from '../../shell';
import { useToastStore } from '../../stores/toastStore';
import { sessionKeys } from './keys';
import type { ViewerSession } from './session-record';

export interface ProgressStep {
  name: string;
  description: string;
  percentage: number;
}

export function useProcessSession(session: ViewerSession | undefined, ready: boolean) {
  const client = useQueryClient();
  const { processSession } = useSessionProcessing();
  const { processSessionWithAi, hasApiKey } = useAiProcessing();
  const [processing, setProcessing] = useState(false);
  const [progress, setProgress] = useState<ProgressStep | null>(null);

  const run = useCallback(async () => {
    // Nothing to do until the row and the transcript are in.
    if (!session || !ready || !session.filePath) return;
    const toast = useToastStore.getState();
    setProcessing(true);
    setProgress(null);
    try {
      const processor = new ProcessorRegistry().getProcessor(session.provider);
      if (!processor) throw new Error(`No processor found for provider: ${session.provider}`);
      const content = await getSessionContent({
        provider: session.provider as ProviderId,
        filePath: session.filePath,
        sessionId: session.sessionId,
      });
      const parsed = processor.parseSession(content, session.provider);
      setProgress({ name: 'Calculating Metrics', description: 'Analyzing session performance and quality metrics', percentage: 0 });
      await processSession(session.sessionId, session.provider, content, 'local');
      const withAi = hasApiKey();
      if (withAi) await processSessionWithAi(session.sessionId, parsed, setProgress);
      await Promise.all(
        [sessionKeys.metadata(session.sessionId), sessionKeys.content(session.sessionId), sessionKeys.metrics(session.sessionId), sessionKeys.localSessions].map(
          (queryKey) => client.invalidateQueries({ queryKey: [...queryKey] }),
        ),
      );
      toast.success(
        withAi
          ? 'Processing complete! Metrics calculated and AI summary generated.'
          : 'Metrics calculated! AI processing skipped (no API key configured).',
      );
    } catch (error) {
      console.error('Failed to process session:', error);
      toast.error(`Failed to process: ${errorText(error)}`);
    } finally {
      setProcessing(false);
      setProgress(null);
    }
  }, [session, ready, client, processSession, processSessionWithAi, hasApiKey]);

  return { process: run, processing, progress };
}
