import { useQuery } from '@tanstack/react-query';
import { startTransition, useMemo, useState } from 'react';
import { parserRegistry } from '../../analytics/parser/registry';
import { getSessionContent, getSessionContentRequest, type ProviderId } from '../../shell';
import { readContent, type SessionContent } from './content';
import { transcriptKeys } from './keys';
import { LEADING_CHARS } from './content-protocol';
import { type OnSummary, type OnTimeline, readInWorker, startContentWorker } from './read-content';
import type { TokenSummary } from './tokens';
import type { Timeline } from './types';

export type { SessionContent } from './content';

const COMMAND = 'get_session_content';

/**
 * Reads, parses and lays out a transcript: the steps of the session content query. Where the
 * page can start a worker the text is decoded and laid out there, and `onTimeline` hears of the
 * leading lines' timeline and of the whole before the checks are done.
 */
export async function loadSessionContent(
  sessionId: string,
  provider: string,
  filePath: string,
  onTimeline?: OnTimeline,
  signal?: AbortSignal,
  onSummary?: OnSummary,
): Promise<SessionContent> {
  const args = { provider: provider as ProviderId, filePath, sessionId };
  const worker = startContentWorker();
  if (!worker) {
    const content = await getSessionContent(args);
    if (!parserRegistry.getParser(provider)) throw new Error(`No parser found for provider: ${provider}`);
    return readContent(provider, content);
  }
  try {
    // The first lines come back long before the whole of a large transcript: they are shown first.
    const head = onTimeline ? getSessionContent({ ...args, headBytes: LEADING_CHARS }).catch(() => null) : undefined;
    const request = getSessionContentRequest(args);
    const source = (async () => {
      const read = request ? { request } : { content: await getSessionContent(args) };
      if (!parserRegistry.getParser(provider)) throw new Error(`No parser found for provider: ${provider}`);
      return read;
    })();
    return await readInWorker(
      worker,
      provider,
      COMMAND,
      source,
      () => getSessionContent(args),
      onTimeline,
      signal,
      head,
      onSummary,
    );
  } finally {
    worker.terminate();
  }
}

export function useSessionContent(sessionId?: string, provider?: string, filePath?: string) {
  const enabled = Boolean(sessionId && provider && filePath);
  const queryKey = transcriptKeys.content(sessionId, provider, filePath);
  // The timeline heard before the read is over, for this key only.
  const [early, setEarly] = useState<{ key: string; timeline: Timeline; partial: boolean } | null>(null);
  // The chart's summary of the whole, heard while the rest of the timeline is still coming.
  const [summary, setSummary] = useState<{ key: string; summary: TokenSummary } | null>(null);
  const keyText = JSON.stringify(queryKey);
  const query = useQuery({
    queryKey,
    queryFn: ({ signal }) =>
      loadSessionContent(
        sessionId!,
        provider!,
        filePath!,
        // Drawn as the page finds time: a long timeline's first drawing must not stall it.
        (timeline, partial) => startTransition(() => setEarly({ key: keyText, timeline, partial })),
        signal,
        (made) => startTransition(() => setSummary({ key: keyText, summary: made })),
      ),
    enabled,
  });
  const heard = !query.data && early?.key === keyText ? early : null;
  // The first lines' timeline carries the summary of the whole once it is made.
  const made = summary?.key === keyText ? summary.summary : null;
  const heardTimeline = useMemo(
    () => (heard && made && heard.partial ? { ...heard.timeline, summary: made } : heard?.timeline),
    [heard, made],
  );
  return {
    timeline: query.data?.timeline ?? heardTimeline ?? null,
    content: query.data?.content ?? null,
    checked: query.data?.checked ?? null,
    hasTodos: query.data?.hasTodos ?? false,
    /** Only the first lines are laid out so far. */
    partial: heard?.partial ?? false,
    // A disabled query is not loading: a session without a file has nothing to wait for.
    loading: enabled && query.isPending && heard === null,
    error: query.error ? query.error.message : null,
  };
}
