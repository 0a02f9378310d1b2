import { useCallback, useState } from 'react';
import { errorMessage } from '../metrics/base';
import { processSession as process } from '../store/process-session';
import { shellBackend } from './backend';

export function useSessionProcessing() {
  const [processing, setProcessing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const processSession = useCallback(async (sessionId: string, provider: string, content: string, userId = 'local') => {
    setProcessing(true);
    setError(null);
    try {
      return await process(shellBackend, sessionId, provider, content, userId);
    } catch (e) {
      setError(errorMessage(e));
      throw e;
    } finally {
      setProcessing(false);
    }
  }, []);
  return { processSession, processing, error };
}
