import { useQueryClient } from '@tanstack/react-query';
import { useCallback } from 'react';
import { quickRateSession, type SessionRating } from '../shell';
import { withoutActivity } from '../stores/activeSessionsStore';

/** Every screen's session entries go stale with a rating: lists, records and the viewer's row. */
export const STALE_AFTER_RATING = [['sessions'], ['session'], ['local-sessions'], ['session-metadata']] as const;

/**
 * The rating save: resolves once saved and the session queries are marked stale; a failure is
 * logged and rejected for the caller's own toast.
 */
export function useQuickRate(): (sessionId: string, rating: SessionRating) => Promise<void> {
  const client = useQueryClient();
  return useCallback(
    async (sessionId, rating) => {
      try {
        await withoutActivity(sessionId, () => quickRateSession({ sessionId, rating }));
      } catch (error) {
        console.error('Error saving rating:', error);
        throw error;
      }
      await Promise.all(STALE_AFTER_RATING.map((queryKey) => client.invalidateQueries({ queryKey: [...queryKey] })));
    },
    [client],
  );
}
