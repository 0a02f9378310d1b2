import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonl, line, toolResult, toolUse } from '../../analytics/testing';
import { timelineOf } from './testing';

const shell = vi.hoisted(() => ({ getSessionContent: vi.fn(), openUrl: vi.fn() }));
vi.mock('../../shell', () => shell);

const { TranscriptTab } = await import('./TranscriptTab');
const { tokenSummary } = await import('./tokens');
const { useSessionContent } = await import('./use-session-content');
const markdown = await import('../../lib/markdown');

// jsdom lays nothing out: give the scrolling area a height so the list has a view to fill.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.tagName === 'MAIN' ? 800 : 0;
    },
  });
});
beforeEach(() => {
  vi.resetAllMocks();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function show(lines: unknown[]) {
  return render(
    <main>
      <TranscriptTab timeline={timelineOf(lines)} loading={false} error={null} />
    </main>,
  );
}

describe('transcript text', () => {
  it('renders Markdown without scripts, handlers or script links, and opens web links outside', async () => {
    shell.openUrl.mockResolvedValue(undefined);
    const text =
      '**Hello** there <script>window.hit = 1</script> <img src="x" onerror="window.hit = 2"> [bad](javascript:alert(1)) [docs](https://example.com/a?b=1)';
    const { container } = show([line('assistant', text)]);
    const link = await screen.findByRole('link', { name: 'docs' });
    expect(container.querySelector('strong')?.textContent).toBe('Hello');
    expect(container.querySelector('script, [onerror]')).toBeNull();
    expect(container.querySelector('img')?.getAttribute('src') ?? null).toBeNull();
    // A script link keeps its words and loses its address.
    expect(screen.queryByRole('link', { name: 'bad' })).toBeNull();
    expect(container.textContent).toContain('bad');
    fireEvent.click(link);
    expect(shell.openUrl).toHaveBeenCalledWith('https://example.com/a?b=1');
    expect((window as { hit?: number }).hit).toBeUndefined();
  });

  it('switches a Markdown text to its raw form and back', async () => {
    const { container } = show([line('assistant', 'Use **bold** words here')]);
    await waitFor(() => expect(container.querySelector('strong')).not.toBeNull());
    fireEvent.click(screen.getByTitle('Show raw text'));
    expect(screen.getByText('Use **bold** words here')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Show rendered markdown'));
    await waitFor(() => expect(container.querySelector('strong')?.textContent).toBe('bold'));
  });

  it('removes ANSI escapes from command output', async () => {
    show([line('assistant', [toolUse('t1', 'Bash', { command: 'ls' })]), line('user', [toolResult('t1', '\u001b[1mbold\u001b[22m done')])]);
    expect(await screen.findByText('bold done')).toBeTruthy();
  });

  it('shows the raw text when Markdown fails to render', async () => {
    vi.spyOn(markdown, 'renderMarkdown').mockRejectedValue(new Error('boom'));
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    show([line('assistant', 'A **bold** claim that fails')]);
    expect(await screen.findByText('A **bold** claim that fails')).toBeTruthy();
    expect(logged).toHaveBeenCalledWith('Failed to parse markdown:', expect.any(Error));
  });

  it('cuts 501 lines to 500 with "Show More (1 more lines)" and shows the rest on request', async () => {
    const text = Array.from({ length: 501 }, (_, i) => `row ${i}`).join('\n');
    show([line('user', text)]);
    const more = await screen.findByRole('button', { name: 'Show More (1 more lines)' });
    expect(screen.queryByText(/row 500/)).toBeNull();
    fireEvent.click(more);
    expect(await screen.findByText(/row 500/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Show Less' })).toBeTruthy();
  });
});

describe('transcript items', () => {
  it('draws a tool pair as one row, call first, with its summary and a closed result', async () => {
    const { container } = show([
      line('assistant', [toolUse('t1', 'Read', { filePath: '/src/a.ts' })], { uuid: 'call' }),
      line('user', [toolResult('t1', 'const a = 1;')], { uuid: 'result' }),
    ]);
    const group = container.querySelector('[data-group-id="group-call"]')!;
    expect([...group.querySelectorAll('[data-message-id]')].map((e) => e.getAttribute('data-message-id'))).toEqual([
      'call',
      'result',
    ]);
    expect(screen.getByText('/src/a.ts')).toBeTruthy();
    expect(screen.getByText('const a = 1;').tagName).toBe('CODE');
    fireEvent.click(screen.getAllByRole('button', { name: '▼ Show' })[1]!);
    expect((await screen.findByText('const a = 1;')).tagName).toBe('PRE');
  });

  it('a shift-click on the icon opens the debug dialog, a plain click does not', async () => {
    show([line('user', 'hello', { uuid: 'u1' })]);
    const icon = screen.getByTitle('Shift+Click to view raw JSONL');
    fireEvent.click(icon);
    expect(screen.queryByText('Debug: Raw JSONL Message')).toBeNull();
    fireEvent.click(icon, { shiftKey: true });
    expect(await screen.findByText('Debug: Raw JSONL Message')).toBeTruthy();
    expect(screen.getByText(/"id": "u1"/)).toBeTruthy();
  });

  it('only embedded pictures of the allowed types are drawn', () => {
    const parts = (data: string) => JSON.stringify({ parts: [{ type: 'image', source: { media_type: 'image/svg+xml', data } }] });
    const { container } = show([line('user', parts('PHN2Zz4='))]);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText(/not shown/)).toBeTruthy();
  });

  it('holds only the rows near the view of a long transcript', () => {
    const lines = Array.from({ length: 2_000 }, (_, i) => line('user', `message ${i}`));
    const { container } = show(lines);
    const drawn = container.querySelectorAll('[data-message-id]').length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(100);
  });

  it('an empty transcript says so', () => {
    render(<TranscriptTab timeline={{ items: [], metadata: { totalMessages: 0, groupedPairs: 0, provider: 'canonical' } }} loading={false} error={null} />);
    expect(screen.getByText('No messages to display')).toBeTruthy();
  });
});

describe('transcript bar', () => {
  const lines = [
    line('user', 'question', { uuid: 'u1' }),
    line('assistant', [{ type: 'thinking', thinking: 'pondering' }], { uuid: 't1' }),
    line('assistant', 'answer', { uuid: 'a1' }),
  ];

  it('hides thinking when turned off, keeps the choice and brings it back from the banner', async () => {
    localStorage.setItem('transcript-show-thinking', 'false');
    show(lines);
    expect(screen.queryByText('pondering')).toBeNull();
    expect(screen.getByText('1 item hidden (1 thinking block)')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Show Thinking' }));
    expect(await screen.findByText('pondering')).toBeTruthy();
    expect(localStorage.getItem('transcript-show-thinking')).toBe('true');
  });

  it('switches the order and writes it, and the settings panel closes on an outside click', async () => {
    const { container } = show(lines);
    fireEvent.click(screen.getByRole('button', { name: 'Oldest First' }));
    expect(localStorage.getItem('sessionMessageOrder')).toBe('newest-first');
    const order = () => [...container.querySelectorAll('[data-message-id]')].map((e) => e.getAttribute('data-message-id'));
    await waitFor(() => expect(order()).toEqual(['a1', 't1', 'u1']));
    fireEvent.click(screen.getByRole('button', { name: /Settings/ }));
    fireEvent.click(screen.getByLabelText(/Show meta messages/));
    expect(localStorage.getItem('transcript-show-meta')).toBe('true');
    fireEvent.mouseDown(document.body);
    await waitFor(() => expect(screen.queryByText('Timeline Settings')).toBeNull());
  });

  it('shows the load failure and the spinner in place of the list', () => {
    const { container, rerender } = render(<TranscriptTab timeline={null} loading={true} error={null} />);
    expect(container.querySelector('.loading')).toBeTruthy();
    rerender(<TranscriptTab timeline={null} loading={false} error="No parser found for provider: x" />);
    expect(screen.getByText('Failed to load session content: No parser found for provider: x')).toBeTruthy();
  });
});

describe('token chart while the rest is read', () => {
  const lines = [
    line('user', 'first', { uuid: 'u1' }),
    line('assistant', 'reply', { uuid: 'a1', requestId: 'r1', usage: { input_tokens: 5, output_tokens: 9, cache_read_input_tokens: 100 } }),
  ];
  it.each([
    ['is drawn from the summary of the whole once it is made', true],
    ['waits for the summary', false],
  ])('%s', async (_name, made) => {
    const whole = timelineOf(lines);
    const leading = { ...timelineOf(lines.slice(0, 1)), ...(made ? { summary: tokenSummary(whole.items) } : {}) };
    render(
      <main>
        <TranscriptTab timeline={leading} partial loading={false} error={null} />
      </main>,
    );
    expect(screen.getByRole('status').textContent).toContain('Reading the rest of the session');
    if (made) expect(await screen.findByText('Token Usage')).toBeTruthy();
    else {
      await act(async () => {});
      expect(screen.queryByText('Token Usage')).toBeNull();
    }
  });
});

describe('session content query', () => {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>{children}</QueryClientProvider>
  );

  it('reads, parses and lays out the transcript', async () => {
    const text = jsonl([line('user', 'hi', { uuid: 'u1' }), line('assistant', 'hello', { uuid: 'a1' })]);
    shell.getSessionContent.mockResolvedValue(text);
    const { result } = renderHook(() => useSessionContent('s-1', 'claude-code', '/f.jsonl'), { wrapper });
    await waitFor(() => expect(result.current.timeline).not.toBeNull());
    expect(shell.getSessionContent).toHaveBeenCalledWith({ provider: 'claude-code', filePath: '/f.jsonl', sessionId: 's-1' });
    expect(result.current.content).toBe(text);
    expect(result.current.timeline!.items.map((i) => [i.id, i.timestamp.endsWith('Z')])).toEqual([
      ['u1', true],
      ['a1', true],
    ]);
  });

  it('names the provider without a parser', async () => {
    shell.getSessionContent.mockResolvedValue(jsonl([line('user', 'hi')]));
    const { result } = renderHook(() => useSessionContent('s-1', 'unknown', '/f.jsonl'), { wrapper });
    await waitFor(() => expect(result.current.error).toBe('No parser found for provider: unknown'));
  });

  it('an empty file is an empty transcript, not a failure', async () => {
    shell.getSessionContent.mockResolvedValue('');
    const { result } = renderHook(() => useSessionContent('s-1', 'claude-code', '/f.jsonl'), { wrapper });
    await waitFor(() => expect(result.current.timeline?.items).toEqual([]));
    expect(result.current.error).toBeNull();
  });

  it('without a file is not loading and reads nothing', () => {
    const { result } = renderHook(() => useSessionContent('s-1', 'claude-code', undefined), { wrapper });
    expect(result.current).toEqual({ timeline: null, content: null, checked: null, hasTodos: false, partial: false, loading: false, error: null });
    expect(shell.getSessionContent).not.toHaveBeenCalled();
  });
});

it('a flashed item is ringed until the flash ends', async () => {
  // The chart itself needs a laid-out page (browser test); here the list's flash is driven directly.
  const { TranscriptList } = await import('./TranscriptList');
  const items = timelineOf([line('user', 'one', { uuid: 'u1' })]).items;
  const { container, rerender } = render(
    <main>
      <TranscriptList items={items} order="oldest-first" flash={{ id: 'u1', strength: 'strong' }} />
    </main>,
  );
  expect(container.querySelector('[data-message-id="u1"]')!.className).toContain('ring-2');
  act(() => rerender(<main><TranscriptList items={items} order="oldest-first" flash={null} /></main>));
  expect(container.querySelector('[data-message-id="u1"]')!.className).not.toContain('ring-2');
});
