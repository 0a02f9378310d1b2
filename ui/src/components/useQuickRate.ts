// stand-in: replaced at merge
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { quickRateSession, type SessionRating } from '../shell';

export function useQuickRate() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ sessionId, rating }: { sessionId: string; rating: SessionRating }) => quickRateSession({ sessionId, rating }),
    onSuccess: () => client.invalidateQueries({ queryKey: ['local-sessions'] }),
  });
}
