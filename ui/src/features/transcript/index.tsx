// stand-in: replaced at merge
import { useQuery } from '@tanstack/react-query';
import { messageText, parserRegistry } from '../../analytics';
import { MarkdownView } from '../../components/MarkdownView';
import { errorText } from '../../lib/errors';
import { isMarkdown, stripAnsi } from '../../lib/markdown';
import { getSessionContent, type ProviderId } from '../../shell';
import type { DisplayItem, Timeline } from './types';

export type { DisplayItem, Timeline } from './types';

function toTimeline(content: string, provider: string): Timeline {
  const parser = parserRegistry.getParser(provider);
  if (!parser) throw new Error(`No parser found for provider: ${provider}`);
  const messages = parser.parseSession(content).messages;
  const items: DisplayItem[] = messages.map((message) => ({
    id: message.id,
    timestamp: message.timestamp.toISOString(),
    displayType: 'single',
    role: message.type === 'assistant' ? 'assistant' : 'user',
    displayMetadata: { title: message.type },
    contentBlocks: [{ type: 'text', content: messageText(message) }],
    originalMessage: message,
  }));
  return { items, metadata: { totalMessages: messages.length, groupedPairs: 0, provider } };
}

export function useSessionContent(sessionId?: string, provider?: string, filePath?: string) {
  const query = useQuery({
    queryKey: ['session-content', sessionId, provider, filePath],
    enabled: Boolean(sessionId && provider && filePath),
    queryFn: async () => {
      const content = await getSessionContent({ provider: provider as ProviderId, filePath: filePath!, sessionId: sessionId! });
      return { content, timeline: toTimeline(content, provider!) };
    },
  });
  return {
    timeline: query.data?.timeline ?? null,
    content: query.data?.content ?? null,
    loading: query.isLoading,
    error: query.error ? errorText(query.error) : null,
  };
}

export const messageCount = (timeline: Timeline | null | undefined) =>
  timeline?.items.filter((item) => item.displayType === 'single').length ?? 0;

const ItemText = ({ text }: { text: string }) => (isMarkdown(text) ? <MarkdownView text={text} /> : <>{text}</>);

export function TranscriptTab({ timeline, loading, error }: { timeline: Timeline | null; loading: boolean; error: string | null }) {
  if (loading) return <span className="loading loading-spinner loading-lg" />;
  if (error) return <div role="alert" className="alert alert-error">Failed to load session content: {error}</div>;
  if (!timeline || timeline.items.length === 0) return <p>No messages to display</p>;
  return (
    <ul className="space-y-2">
      {timeline.items.slice(0, 50).map((item) => (
        <li key={item.id} data-message-id={item.id} className="rounded bg-base-100 p-2 font-mono text-xs whitespace-pre-wrap">
          <ItemText text={item.displayType === 'single' ? stripAnsi(String(item.contentBlocks[0]?.content ?? '')) : item.id} />
        </li>
      ))}
    </ul>
  );
}
