import { useQuery } from '@tanstack/react-query';
import { parserRegistry } from '../../analytics';
import { getSessionContent, type ProviderId } from '../../shell';
import { transcriptKeys } from './keys';
import { timelineProcessorRegistry } from './timeline';
import type { DisplayMessage, Timeline } from './types';

export interface SessionContent {
  timeline: Timeline;
  content: string;
}

/** Reads, parses and lays out a transcript: the steps of the session content query. */
export async function loadSessionContent(sessionId: string, provider: string, filePath: string): Promise<SessionContent> {
  const content = await getSessionContent({ provider: provider as ProviderId, filePath, sessionId });
  const parser = parserRegistry.getParser(provider);
  if (!parser) throw new Error(`No parser found for provider: ${provider}`);
  // A transcript file is created before its first line lands: nothing to show yet, not a failure.
  const parsed = content.trim() === '' ? [] : parser.parseSession(content).messages;
  const messages: DisplayMessage[] = parsed.map((message) => ({
    ...message,
    timestamp: message.timestamp.toISOString(),
  }));
  return { timeline: timelineProcessorRegistry.getProcessor(provider).process(messages), content };
}

export function useSessionContent(sessionId?: string, provider?: string, filePath?: string) {
  const enabled = Boolean(sessionId && provider && filePath);
  const query = useQuery({
    queryKey: transcriptKeys.content(sessionId, provider, filePath),
    queryFn: () => loadSessionContent(sessionId!, provider!, filePath!),
    enabled,
  });
  return {
    timeline: query.data?.timeline ?? null,
    content: query.data?.content ?? null,
    // A disabled query is not loading: a session without a file has nothing to wait for.
    loading: enabled && query.isPending,
    error: query.error ? query.error.message : null,
  };
}
