// stand-in: replaced at merge
import { useQuery } from '@tanstack/react-query';
import { getSessionContent, type ProviderId } from '../../shell';
import type { Timeline } from './types';

export function useSessionContent(sessionId?: string, provider?: string, filePath?: string) {
  const query = useQuery({
    queryKey: ['session-content', sessionId, provider, filePath],
    queryFn: () => getSessionContent({ provider: provider as ProviderId, filePath: filePath ?? '', sessionId: sessionId ?? '' }),
    enabled: Boolean(sessionId && provider && filePath),
  });
  const content = query.data ?? null;
  const timeline: Timeline = (content ?? '')
    .split('\n')
    .filter((line) => line.trim())
    .map((text, index) => ({ id: String(index), text }));
  return { timeline, content, loading: query.isLoading, error: query.error ? String(query.error) : null };
}
