// stand-in: replaced at merge
import { executeSql, loadProviderConfig, type ProviderId } from '../../shell';
import { REQUEUE_SESSION_SQL, SESSION_PROVIDER_SQL } from '../../lib/sql';
import { useToastStore } from '../../stores/toastStore';
import { errorText } from '../../lib/errors';

/** True when the session was put back into the upload poll. */
export async function requeueSession(
  sessionId: string,
  { signedIn, navigate }: { signedIn: boolean; navigate: (to: string) => void },
): Promise<boolean> {
  const toast = useToastStore.getState();
  if (!signedIn) {
    navigate('/');
    return false;
  }
  try {
    const [row] = await executeSql<{ provider: ProviderId }>(SESSION_PROVIDER_SQL, [sessionId]);
    if (!row) {
      toast.error('Session not found');
      return false;
    }
    const config = await loadProviderConfig(row.provider);
    if (config?.syncMode === 'Nothing') {
      navigate(`/provider/${row.provider}#sync-mode`);
      return false;
    }
    await executeSql(REQUEUE_SESSION_SQL, [sessionId]);
    toast.success('Session queued for upload. Check the Upload Queue page for status.');
    return true;
  } catch (error) {
    toast.error(`Failed to queue session: ${errorText(error)}`);
    return false;
  }
}
