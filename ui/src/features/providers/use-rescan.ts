// Rescan and clear-and-rescan of one provider's historical sessions. The scan reports through
// "rescan-progress"; the buttons stay off from the click until its "complete" or a failure.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../lib/errors';
import { clearProviderSessions, scanHistoricalSessions, type ProviderId } from '../../shell';
import { useToastStore } from '../../stores/toastStore';
import { useRescanProgress } from './hooks';
import { staleAfterRescan } from './keys';

/** The pause between clearing and scanning again. */
export const RESCAN_AFTER_CLEAR_MS = 500;

export function useRescan(providerId: ProviderId) {
  const client = useQueryClient();
  const { progress } = useRescanProgress(providerId);
  const [rescanning, setRescanning] = useState(false);
  // A failed scan sends no "complete": its error stands in for the progress it left behind.
  const [failure, setFailure] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const fail = (what: string) => (error: unknown) => {
    console.error(`${what}:`, error);
    setRescanning(false);
    setFailure(errorText(error));
    useToastStore.getState().error(`${what}: ${errorText(error)}`);
  };

  // The reply is not needed: the sessions it found are in the database and in the events.
  const scan = () => scanHistoricalSessions(providerId).then(() => {}, fail('Failed to start rescan'));

  useEffect(() => {
    if (progress?.phase !== 'complete') return;
    setRescanning(false);
    for (const queryKey of staleAfterRescan) void client.invalidateQueries({ queryKey });
  }, [progress, client]);

  return {
    progress: failure === null ? progress : null,
    failure,
    rescanning,
    rescan: () => {
      setRescanning(true);
      setFailure(null);
      void scan();
    },
    clearAndRescan: () => {
      setRescanning(true);
      setFailure(null);
      clearProviderSessions(providerId).then(() => {
        timer.current = setTimeout(() => void scan(), RESCAN_AFTER_CLEAR_MS);
      }, fail('Failed to clear sessions'));
    },
  };
}
