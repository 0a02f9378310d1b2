// Putting a session back into the upload poll, as every card and header offers it.
import { errorText } from '../../lib/errors';
import { REQUEUE_SESSION_SQL, SESSION_PROVIDER_SQL } from '../../lib/sql';
import { executeSql, loadProviderConfig, type ProviderId } from '../../shell';
import { useToastStore } from '../../stores/toastStore';

export type RequeueOutcome = 'signed-out' | 'not-found' | 'sync-off' | 'queued' | 'failed';

export interface RequeueOptions {
  signedIn: boolean;
  navigate: (path: string) => void;
}

/**
 * Clears the session's failure so the upload poll takes it again. Signed out, the dashboard opens;
 * a provider that syncs nothing opens its sync-mode section instead, since the session would never
 * upload. The outcome lets the caller refresh what it shows.
 */
export async function requeueSession(sessionId: string, { signedIn, navigate }: RequeueOptions): Promise<RequeueOutcome> {
  const toast = useToastStore.getState();
  if (!signedIn) {
    navigate('/');
    return 'signed-out';
  }
  try {
    const rows = await executeSql<{ provider: string }>(SESSION_PROVIDER_SQL, [sessionId]);
    const provider = rows[0]?.provider;
    if (!provider) {
      toast.error('Session not found');
      return 'not-found';
    }
    const config = await loadProviderConfig(provider as ProviderId);
    if (config.syncMode === 'Nothing') {
      navigate(`/provider/${encodeURIComponent(provider)}#sync-mode`);
      return 'sync-off';
    }
    await executeSql(REQUEUE_SESSION_SQL, [sessionId]);
    toast.success('Session queued for upload. Check the Upload Queue page for status.');
    return 'queued';
  } catch (error) {
    toast.error(`Failed to queue session: ${errorText(error)}`);
    return 'failed';
  }
}
