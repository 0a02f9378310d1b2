import { afterEach, describe, expect, it, vi } from 'vitest';
import { jsonl, line, toolResult, toolUse } from '../../analytics/testing';
import { leadingLines, readContent, StreamedRead, type SessionContent } from './content';
import type { ContentReply } from './content-protocol';
import { decodeReply, fetchLines, fetchReply, streamReply, type LinesMessage } from '../../lib/reply-bytes';
import { contentReplies, readReplies } from './content-replies';
import { readInWorker } from './read-content';
import { cachedTokenSummary, tokenSummary } from './tokens';

// A transcript with what the layout joins across lines: tool calls with their results, a
// compaction with its summary, thinking, and text outside ASCII (split across byte pieces).
const lines = [
  line('user', 'Bitte prüfe → die Tests', { uuid: 'u1' }),
  line('assistant', [{ type: 'thinking', thinking: 'look first' }], { uuid: 't1', requestId: 'r1' }),
  line('assistant', [toolUse('call-1', 'Bash', { command: 'npm test' })], { uuid: 'a1', requestId: 'r1' }),
  line('user', [toolResult('call-1', 'ok "quoted" \\ back')], { uuid: 'u2' }),
  line('meta', 'boundary', { uuid: 'c1', providerMetadata: { compaction: { trigger: 'auto', preTokens: 1000 } } }),
  line('user', 'This session is being continued from a previous conversation.', { uuid: 's1', providerMetadata: { isCompactSummary: true } }),
  line('assistant', [toolUse('call-2', 'Read', { file_path: '/a.ts' })], { uuid: 'a2', requestId: 'r2' }),
  line('user', [toolResult('call-2', '1→export {}')], { uuid: 'u3' }),
  line('assistant', 'Fertig ✓', { uuid: 'a3', requestId: 'r3', usage: { input_tokens: 5, output_tokens: 9, cache_read_input_tokens: 100 } }),
];
const text = `${jsonl(lines)}\n`;

/** The reply as the back end sends it, cut into pieces of `size` bytes. */
function pieces(size: number, of = text): Uint8Array[] {
  const bytes = new TextEncoder().encode(JSON.stringify(of));
  const out: Uint8Array[] = [];
  for (let at = 0; at < bytes.length; at += size) out.push(bytes.slice(at, at + size));
  return out;
}

/** A worker stand-in that answers with the worker's own replies, each in a later task. */
function fakeWorker(): Worker {
  const worker = {
    onmessage: null as ((event: MessageEvent<ContentReply>) => void) | null,
    onerror: null,
    terminated: false,
    terminate() {
      this.terminated = true;
    },
    postMessage(request: Parameters<typeof contentReplies>[0]) {
      const replies = [...contentReplies(request, 300, 50)];
      replies.forEach((reply, i) => setTimeout(() => !worker.terminated && worker.onmessage?.({ data: reply } as MessageEvent<ContentReply>), i));
    },
  };
  return worker as unknown as Worker;
}

const shape = (read: SessionContent) => ({ ...read, timeline: { ...read.timeline, items: [...read.timeline.items] } });

describe('reading in the worker', () => {
  it.each([1, 7, 64, 100_000])('pieces of %i bytes decode to the text the page would read', (size) => {
    expect(decodeReply('get_session_content', pieces(size))).toBe(text);
  });

  it.each([
    ['not JSON', '{"a'],
    ['JSON but not a string', '{"a":1}'],
  ])('a reply that is %s is a malformed reply', (_name, body) => {
    expect(() => decodeReply('get_session_content', [new TextEncoder().encode(body)])).toThrow(
      'Command get_session_content failed: malformed reply',
    );
  });

  const notJson = (at: number) => [...lines.slice(0, at).map((l) => JSON.stringify(l)), 'not json', JSON.stringify(lines[at])].join('\n');
  it.each([
    ['a transcript', 'claude-code', text],
    ['an empty one', 'claude-code', ''],
    ['blank lines only', 'claude-code', '\n  \n'],
    ['a first line that is not JSON', 'claude-code', notJson(0)],
    ['a third line that is not JSON', 'claude-code', notJson(2)],
    ['a fourth line that is not JSON (passed over)', 'claude-code', notJson(3)],
    ['a provider without a parser', 'nobody', text],
  ])('%s: the replies to its reply\'s bytes, read as they come, are those to its text', (_name, provider, content) => {
    const command = 'get_session_content';
    const fromText = [...contentReplies({ provider, command, content }, 300, 50)];
    for (const size of [1, 13, 1 << 20]) {
      const fromBytes = [...contentReplies({ provider, command, bytes: pieces(size, content) }, 300, 50)];
      expect(fromBytes.filter((reply) => reply.kind !== 'text')).toEqual(fromText);
      const slices = fromBytes.flatMap((reply) => (reply.kind === 'text' ? [reply.slice] : []));
      if (fromText.at(-1)?.kind === 'facts') expect(slices.join('')).toBe(content);
    }
  });

  it('a malformed reply is told before a provider without a parser', () => {
    const replies = [...contentReplies({ provider: 'nobody', command: 'get_session_content', bytes: [new TextEncoder().encode('"a\\nb')] })];
    expect(replies).toEqual([{ kind: 'failed', message: 'Command get_session_content failed: malformed reply' }]);
  });

  it('the leading lines end at a line end and are left out when the text is short', () => {
    expect(leadingLines('ab\ncd\nef', 5)).toBe('ab\n');
    expect(leadingLines('ab\ncd', 10)).toBeNull();
    expect(leadingLines('abcdef\n', 3)).toBeNull();
  });

  it.each([
    ['the text', { content: text }],
    ['the bytes of the reply', { bytes: pieces(13) }],
  ])('from %s, the timeline, checks and to-do flag equal one pass in the page', async (_name, source) => {
    const heard: [number, boolean][] = [];
    const read = await readInWorker(
      fakeWorker(),
      'claude-code',
      'get_session_content',
      source,
      () => Promise.reject(new Error('no fallback')),
      (timeline, partial) => heard.push([timeline.items.length, partial]),
    );
    const whole = readContent('claude-code', text);
    expect(shape(read)).toEqual(shape(whole));
    // The chart's summary came made with the timeline.
    expect(cachedTokenSummary(read.timeline.items)).toEqual(tokenSummary(whole.timeline.items));
    expect(tokenSummary(whole.timeline.items).bars.length).toBeGreaterThan(0);
    // The fixture holds what is joined across lines: both tool pairs and the folded compaction.
    expect(whole.timeline.metadata.groupedPairs).toBe(2);
    expect(whole.timeline.items.some((item) => item.displayType === 'single' && item.compaction?.summary)).toBe(true);
    // The leading lines came first, then the whole timeline.
    expect(heard.length).toBe(2);
    expect(heard[0]![1]).toBe(true);
    expect(heard[1]).toEqual([whole.timeline.items.length, false]);
  });

  it('the chart summary of the whole comes before its items, the same as the one made from them', async () => {
    const kinds = [...contentReplies({ provider: 'claude-code', command: 'get_session_content', content: text }, 300, 50)];
    const order = kinds.map((reply) => reply.kind).filter((kind, i, all) => kind !== all[i - 1]);
    expect(order).toEqual(['leading', 'summary', 'items', 'timeline', 'facts']);
    const whole = tokenSummary(readContent('claude-code', text).timeline.items);
    const early = kinds.find((reply) => reply.kind === 'summary');
    expect(early).toEqual({ kind: 'summary', summary: whole });
    expect(kinds.find((reply) => reply.kind === 'timeline')).toMatchObject({ summary: whole });

    // Heard by the page before the whole timeline.
    const heard: string[] = [];
    await readInWorker(
      fakeWorker(),
      'claude-code',
      'get_session_content',
      { bytes: pieces(13) },
      () => Promise.reject(new Error('no fallback')),
      (_timeline, partial) => heard.push(partial ? 'leading' : 'whole'),
      undefined,
      undefined,
      (summary) => heard.push(summary.bars.length === whole.bars.length ? 'summary' : 'another summary'),
    );
    expect(heard).toEqual(['leading', 'summary', 'whole']);
  });

  it.each([
    ['before the whole', 'before'],
    ['after the whole', 'after'],
    ['empty (a first line longer than the head)', 'empty'],
  ] as const)('leading lines read ahead, %s, are shown once and the read equals one pass', async (_name, when) => {
    const head = text.slice(0, text.indexOf('\n', 400) + 1);
    let sendWhole!: (source: { bytes: Uint8Array[] }) => void;
    const source = new Promise<{ bytes: Uint8Array[] }>((resolve) => (sendWhole = resolve));
    const heard: [string[], boolean][] = [];
    const read = readInWorker(
      fakeWorker(),
      'claude-code',
      'get_session_content',
      source,
      () => Promise.reject(new Error('no fallback')),
      (timeline, partial) => heard.push([timeline.items.map((item) => item.id), partial]),
      undefined,
      when === 'after' ? source.then(() => head) : Promise.resolve(when === 'empty' ? '' : head),
    );
    await new Promise((resolve) => setTimeout(resolve, 5));
    sendWhole({ bytes: pieces(13) });
    const whole = readContent('claude-code', text);
    expect(shape(await read)).toEqual(shape(whole));
    const ids = whole.timeline.items.map((item) => item.id);
    // One early timeline: the head's own when it came first, else the worker's leading lines.
    expect(heard.map(([, partial]) => partial)).toEqual([true, false]);
    expect(heard[1]![0]).toEqual(ids);
    const early = heard[0]![0];
    expect(early.length).toBeLessThan(ids.length);
    expect(ids.slice(0, early.length - 1)).toEqual(early.slice(0, -1));
    if (when === 'before') expect(early).toEqual(readContent('claude-code', head).timeline.items.map((item) => item.id));
  });

  describe('the worker fetching the reply itself', () => {
    afterEach(() => vi.unstubAllGlobals());
    const request = { url: '/ipc/get_session_content', headers: { 'X-Tessaroke-Token': 't' }, body: '{}' };

    it.each([
      ['a good reply is its bytes', () => new Response(JSON.stringify(text), { status: 200 }), text],
      ['a refusal leaves it to the page', () => new Response('"Failed to read session file"', { status: 400 }), null],
      ['no answer leaves it to the page', () => Promise.reject(new TypeError('Failed to fetch')), null],
    ])('%s', async (_name, answer, expected) => {
      const fetched = vi.fn(answer);
      vi.stubGlobal('fetch', fetched);
      const bytes = await fetchReply(request);
      expect(bytes === null ? null : decodeReply('get_session_content', bytes)).toBe(expected);
      // Streamed, the same bytes in the pieces they came in.
      const chunks: Uint8Array[] = [];
      const streamed = await streamReply(request, (chunk) => chunks.push(chunk));
      expect(streamed ? decodeReply('get_session_content', chunks) : null).toBe(expected);
      expect(fetched).toHaveBeenCalledWith(request.url, { method: 'POST', headers: request.headers, body: request.body });
    });

    it('a reply decoded into lines by a worker of its own reads as its bytes do', async () => {
      for (const [name, body, last] of [
        ['a good reply', JSON.stringify(text), 'end'],
        ['a reply that is no JSON string', '{"not":"a string"}', 'malformed'],
      ]) {
        vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response(body, { status: 200 }))));
        const messages: LinesMessage[] = [];
        await fetchLines(request, 'get_session_content', (message) => messages.push(message), 64);
        const read = new StreamedRead('claude-code');
        for (const message of messages) {
          if (message.kind === 'lines') read.addLines(message.lines);
          else if (message.kind === 'malformed') read.replyMalformed(new Error(message.message));
        }
        const bytes = [new TextEncoder().encode(body)];
        const fromBytes = [...contentReplies({ provider: 'claude-code', command: 'get_session_content', bytes })];
        expect([name, [...readReplies({ provider: 'claude-code' }, read)]]).toEqual([name, fromBytes]);
        expect([name, messages.at(-1)?.kind]).toEqual([name, last]);
      }
      expect(text.length).toBeGreaterThan(4 * 64);  // so the lines came in several messages
      vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response('"Failed to read session file"', { status: 400 }))));
      const refused: LinesMessage[] = [];
      await fetchLines(request, 'get_session_content', (message) => refused.push(message));
      expect(refused).toEqual([{ kind: 'unfetched' }]);
    });

    it('when it had no good reply the page reads the text itself, with the same result', async () => {
      const unfetching = () => {
        const worker = fakeWorker();
        worker.postMessage = () => setTimeout(() => worker.onmessage?.({ data: { kind: 'unfetched' } } as MessageEvent<ContentReply>));
        return worker;
      };
      const read = await readInWorker(unfetching(), 'claude-code', 'get_session_content', { request }, () => Promise.resolve(text));
      expect(shape(read)).toEqual(shape(readContent('claude-code', text)));
      const refused = readInWorker(unfetching(), 'claude-code', 'get_session_content', { request }, () => Promise.reject('Failed to read session file'));
      await expect(refused).rejects.toThrow('Failed to read session file');
    });
  });

  it('a failure in the worker rejects with its message', async () => {
    const read = readInWorker(fakeWorker(), 'claude-code', 'get_session_content', { bytes: [new TextEncoder().encode('nope')] }, () =>
      Promise.reject(new Error('no fallback')),
    );
    await expect(read).rejects.toThrow('Command get_session_content failed: malformed reply');
  });
});
