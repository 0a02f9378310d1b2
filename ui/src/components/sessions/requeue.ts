// Putting a session back into the upload poll, as every card and header offers it.
import { errorText } from '../../lib/errors';
import { REQUEUE_SESSION_SQL, SESSION_PROVIDER_SQL } from '../../lib/sql';
import { executeSql, loadProviderConfig, type ProviderId } from '../../shell';
import { useToastStore } from '../../stores/toastStore';

export type RequeueOutcome = 'signed-out' | 'not-found' | 'sync-off' | 'queued' | 'failed';

/** What the user reads once the checks have passed: a screen may word its own. */
export interface RequeueTexts {
  /** Shown before the session is written, when given. */
  start?: string;
  queued: string;
  failed: (error: string) => string;
}

const CARD_TEXTS: RequeueTexts = {
  queued: 'Session queued for upload. Check the Upload Queue page for status.',
  failed: (error) => `Failed to queue session: ${error}`,
};

export const SIGN_IN_TO_UPLOAD = 'Sign in to upload sessions';
// Long enough to reach the link in it.
const LINK_TOAST_MS = 10_000;

export interface RequeueOptions {
  signedIn: boolean;
  navigate: (path: string) => void;
  texts?: RequeueTexts;
}

/**
 * Clears the session's failure so the upload poll takes it again. Signed out, the page stays and
 * points to the sign-in on Settings; a provider that syncs nothing opens its sync-mode section
 * instead, since the session would never upload. The outcome lets the caller refresh what it shows.
 */
export async function requeueSession(
  sessionId: string,
  { signedIn, navigate, texts = CARD_TEXTS }: RequeueOptions,
): Promise<RequeueOutcome> {
  const toast = useToastStore.getState();
  if (!signedIn) {
    toast.addToast('warning', SIGN_IN_TO_UPLOAD, LINK_TOAST_MS, { label: 'Open Settings', to: '/settings' });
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
    if (texts.start) toast.info(texts.start);
    await executeSql(REQUEUE_SESSION_SQL, [sessionId]);
    toast.success(texts.queued);
    return 'queued';
  } catch (error) {
    toast.error(texts.failed(errorText(error)));
    return 'failed';
  }
}
