import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClaudeFile, ContextFile, FileDiff } from '../../shell/records';
import backend from './backendDiff.fixture.json';
import { ClaudeFilesView } from './ClaudeFilesView';
import { formatFileSize } from './format';
import { GitChangesView } from './GitChangesView';
import { useChangesBadge } from './queries';
import { countContextReads } from './readCounts';
import { type ChangesSession, lineCountsActive } from './session';
import { SessionChangesTab, SessionContextTab } from './SessionTabs';

const shell = vi.hoisted(() => ({
  getSessionGitDiff: vi.fn(),
  scanContextFiles: vi.fn(),
  scanClaudeFiles: vi.fn(),
}));
vi.mock('../../shell/commands', () => shell);

function wrapper() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}

const session = (over: Partial<ChangesSession> = {}): ChangesSession => ({
  sessionId: 's1',
  cwd: '/home/u/app',
  firstCommitHash: 'aaa',
  latestCommitHash: 'bbb',
  sessionStartTime: '2026-01-02T10:00:00.000Z',
  sessionEndTime: '2026-01-02T11:00:00.000Z',
  ...over,
});

const record = (over: Partial<FileDiff>): FileDiff => ({
  old_path: 'a.txt',
  new_path: 'a.txt',
  change_type: 'modified',
  language: null,
  hunks: [],
  stats: { additions: 1, deletions: 1 },
  is_binary: false,
  old_content: null,
  new_content: null,
  ...over,
});

beforeEach(() => vi.resetAllMocks());
afterEach(cleanup);

describe('formatFileSize', () => {
  it.each([
    [512, '512 B'],
    [1023, '1023 B'],
    [2048, '2.0 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
  ])('%i bytes', (bytes, text) => expect(formatFileSize(bytes)).toBe(text));
});

describe('countContextReads', () => {
  const file = (relative: string, absolute: string): ContextFile => ({
    file_name: relative.split('/').at(-1)!,
    file_path: absolute,
    relative_path: relative,
    content: '',
    size: 1,
  });
  const read = (path: string) =>
    JSON.stringify({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 't', name: 'Read', input: { file_path: path } }] } });

  it('counts reads by absolute, relative and backslashed path, and skips what is not JSON', () => {
    const files = [file('CLAUDE.md', '/home/u/app/CLAUDE.md'), file('docs\\AGENTS.md', 'C:\\work\\app\\docs\\AGENTS.md')];
    const text = [
      read('/home/u/app/CLAUDE.md'),
      '{torn',
      read('/home/u/app/CLAUDE.md'),
      read('C:/work/app/docs/AGENTS.md'),
      read('docs/AGENTS.md'),
      read('/home/u/app/README.md'),
      JSON.stringify({ type: 'assistant', message: { content: [{ type: 'tool_use', name: 'Write', input: { file_path: '/home/u/app/CLAUDE.md' } }] } }),
    ].join('\n');
    expect(Object.fromEntries(countContextReads(text, files))).toEqual({ 'CLAUDE.md': 2, 'docs\\AGENTS.md': 2 });
  });
});

describe('lineCountsActive', () => {
  const now = Date.parse('2026-01-10T12:00:00.000Z');
  const endedHoursAgo = (hours: number) => new Date(now - hours * 3_600_000).toISOString();
  it.each([
    ['equal commits, ended 47 hours ago', { latestCommitHash: 'aaa', sessionEndTime: endedHoursAgo(47) }, true],
    ['no latest commit counts as equal', { latestCommitHash: null, sessionEndTime: endedHoursAgo(1) }, true],
    ['ended 49 hours ago', { latestCommitHash: 'aaa', sessionEndTime: endedHoursAgo(49) }, false],
    ['commits differ', { sessionEndTime: endedHoursAgo(1) }, false],
    ['no end time', { latestCommitHash: 'aaa', sessionEndTime: null }, false],
    ['an end in the future', { latestCommitHash: 'aaa', sessionEndTime: endedHoursAgo(-1) }, false],
  ])('%s', (_name, over, active) => expect(lineCountsActive(session(over), now)).toBe(active));
});

describe('useChangesBadge', () => {
  it('sums the line counts, asking with the first commit when there is no latest one', async () => {
    shell.getSessionGitDiff.mockResolvedValue(backend);
    const { result } = renderHook(() => useChangesBadge(session({ latestCommitHash: null, sessionEndTime: null }), 'transcript'), {
      wrapper: wrapper(),
    });
    await waitFor(() => expect(result.current).toEqual({ additions: 5, deletions: 5 }));
    expect(shell.getSessionGitDiff).toHaveBeenCalledWith({ cwd: '/home/u/app', firstCommitHash: 'aaa', latestCommitHash: 'aaa', isActive: false });
  });

  it('stays idle while the Changes tab is open', () => {
    renderHook(() => useChangesBadge(session(), 'changes'), { wrapper: wrapper() });
    expect(shell.getSessionGitDiff).not.toHaveBeenCalled();
  });
});

describe('GitChangesView', () => {
  it('an ended session with differing commits asks inactive and shows no banner', async () => {
    shell.getSessionGitDiff.mockResolvedValue(backend);
    render(<SessionChangesTab session={session()} pendingChanges={false} onRefresh={() => {}} />, { wrapper: wrapper() });
    await screen.findByText('4 files changed');
    expect(screen.getByText('5 additions')).toBeTruthy();
    expect(screen.queryByText('Live Session - Showing All Changes')).toBeNull();
    expect(screen.queryByText('Showing Changes from Session Period')).toBeNull();
    expect(shell.getSessionGitDiff).toHaveBeenCalledWith({
      cwd: '/home/u/app',
      firstCommitHash: 'aaa',
      latestCommitHash: 'bbb',
      isActive: false,
      sessionStartTime: Date.parse('2026-01-02T10:00:00.000Z'),
      sessionEndTime: Date.parse('2026-01-02T11:00:00.000Z'),
    });
  });

  it.each([
    ['a live session', { sessionEndTime: null }, 'Live Session - Showing All Changes'],
    ['a session without commits', { latestCommitHash: 'aaa' }, 'Showing Changes from Session Period'],
  ])('%s gets its banner', async (_name, over, title) => {
    shell.getSessionGitDiff.mockResolvedValue(backend);
    render(<SessionChangesTab session={session(over)} pendingChanges={false} onRefresh={() => {}} />, { wrapper: wrapper() });
    await screen.findByText(title);
  });

  it.each([
    ['equal commits', 'aaa', 'No commits were made during this session and no uncommitted changes found'],
    ['differing commits', 'bbb', 'The first and latest commits have identical content'],
  ])('no diffs with %s', async (_name, latest, text) => {
    shell.getSessionGitDiff.mockResolvedValue([]);
    render(<SessionChangesTab session={session({ latestCommitHash: latest })} pendingChanges={false} onRefresh={() => {}} />, {
      wrapper: wrapper(),
    });
    await screen.findByText('No changes to display');
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('shows the failure with its message', async () => {
    shell.getSessionGitDiff.mockRejectedValue(new Error('Repository not found'));
    render(<SessionChangesTab session={session()} pendingChanges={false} onRefresh={() => {}} />, { wrapper: wrapper() });
    await screen.findByText('Failed to load git diff');
    expect(screen.getByText('Repository not found')).toBeTruthy();
  });

  it('expanded cards: binary, invalid hunks, and a large file behind its button', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.getSessionGitDiff.mockResolvedValue([
      record({ new_path: 'logo.png', is_binary: true }),
      record({ new_path: 'bad.txt', hunks: ['@@ -1 +1 @@\n-a\n+b\n'] }),
      record({ new_path: 'big.txt', stats: { additions: 6_000, deletions: 1 }, hunks: [backend[0]!.hunks[0]!] }),
    ]);
    render(<GitChangesView session={{ ...session(), sessionStartTime: null, sessionEndTime: 1 }} />, { wrapper: wrapper() });
    fireEvent.click(await screen.findByRole('button', { name: 'Expand All' }));
    expect(screen.getByText('Binary file changed')).toBeTruthy();
    expect(screen.getByText('No valid diff content available')).toBeTruthy();
    expect(screen.getByText('Invalid hunks detected - check console for details')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Show diff (6001 lines)' }));
    await screen.findByText('export const x = 1;');
  });

  it('refresh asks again and clears the pending flag; it reads "Update Available" while set', async () => {
    shell.getSessionGitDiff.mockResolvedValue(backend);
    const onRefresh = vi.fn();
    render(<SessionChangesTab session={session()} pendingChanges onRefresh={onRefresh} />, { wrapper: wrapper() });
    const button = await screen.findByRole('button', { name: 'New changes detected - click to refresh' });
    expect(button.textContent).toContain('Update Available');
    await act(async () => fireEvent.click(button));
    expect(onRefresh).toHaveBeenCalledOnce();
    await waitFor(() => expect(shell.getSessionGitDiff).toHaveBeenCalledTimes(2));
  });

  it('draws a file in split and unified mode', async () => {
    shell.getSessionGitDiff.mockResolvedValue(backend.filter((diff) => diff.new_path === 'two.txt'));
    const { container } = render(<SessionChangesTab session={session()} pendingChanges={false} onRefresh={() => {}} />, {
      wrapper: wrapper(),
    });
    fireEvent.click(await screen.findByText('two.txt'));
    await screen.findAllByText('line 2 changed');
    expect(container.querySelector('.diff-split')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Unified' }));
    await waitFor(() => expect(container.querySelector('.diff-unified')).not.toBeNull());
  });
});

describe('the diff of one file', () => {
  const twoTxt = backend.find((diff) => diff.new_path === 'two.txt')!;
  // The old text of two.txt: 32 lines, of which the hunks show 1-5 and 25-30.
  const oldText = `${Array.from({ length: 32 }, (_, i) => `line ${i + 1}`).join('\r\n')}\r\n`;

  async function open(over: Partial<FileDiff>) {
    shell.getSessionGitDiff.mockResolvedValue([{ ...twoTxt, ...over }]);
    const view = render(<SessionChangesTab session={session()} pendingChanges={false} onRefresh={() => {}} />, { wrapper: wrapper() });
    fireEvent.click(await screen.findByText(over.new_path ?? 'two.txt'));
    await screen.findAllByText('line 2 changed');
    return view;
  }

  it('opens the unchanged lines between and after the hunks from the old text', async () => {
    await open({ old_content: oldText, new_content: oldText.replace('line 2\r', 'line 2 changed\r') });
    expect(screen.queryByText('line 12')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Show 19 unchanged lines' }));
    expect((await screen.findAllByText('line 12')).length).toBeGreaterThan(0);
    expect(screen.queryByRole('button', { name: 'Show 19 unchanged lines' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Show 2 unchanged lines' }));
    expect((await screen.findAllByText('line 32')).length).toBeGreaterThan(0);
  });

  it('without the old text there is nothing to open; a renamed file names both paths', async () => {
    await open({ old_path: 'one.txt', change_type: 'renamed' });
    expect(screen.queryByRole('button', { name: /unchanged/ })).toBeNull();
    expect(screen.getByText('one.txt → two.txt')).toBeTruthy();
  });
});

describe('SessionContextTab', () => {
  it('lists the files with their read counts and shows the empty state', async () => {
    const files: ContextFile[] = [
      { file_name: 'CLAUDE.md', file_path: '/home/u/app/CLAUDE.md', relative_path: 'CLAUDE.md', content: '# Rules\n- be brief', size: 2048 },
      { file_name: 'AGENTS.md', file_path: '/home/u/app/AGENTS.md', relative_path: 'AGENTS.md', content: 'x', size: 512 },
    ];
    shell.scanContextFiles.mockResolvedValue(files);
    const transcript = [1, 2]
      .map(() => JSON.stringify({ type: 'assistant', message: { content: [{ type: 'tool_use', name: 'Read', input: { file_path: '/home/u/app/CLAUDE.md' } }] } }))
      .join('\n');
    render(<SessionContextTab session={session()} transcript={transcript} />, { wrapper: wrapper() });
    await screen.findByText('Read 2x');
    expect(screen.getByText('2 files found')).toBeTruthy();
    expect(screen.getByText('2.5 KB')).toBeTruthy();
    fireEvent.click(screen.getByText('CLAUDE.md'));
    fireEvent.click(screen.getByRole('button', { name: 'Preview' }));
    expect(screen.getByRole('heading', { name: 'Rules' })).toBeTruthy();
    expect(screen.getByText('be brief').tagName).toBe('LI');
  });

  it('says so when the project has none', async () => {
    shell.scanContextFiles.mockResolvedValue([]);
    render(<SessionContextTab session={session()} transcript={null} />, { wrapper: wrapper() });
    await screen.findByText('No context files found');
  });
});

describe('ClaudeFilesView', () => {
  const claudeFile = (relative: string, type: ClaudeFile['file_type'], size: number, metadata: ClaudeFile['metadata'] = null): ClaudeFile => ({
    file_name: relative.split('/').at(-1)!,
    file_path: `/home/u/app/.claude/${relative}`,
    relative_path: relative,
    content: '{}',
    size,
    file_type: type,
    metadata,
  });

  it('sums the kinds and shows each file with its type, description and size', async () => {
    shell.scanClaudeFiles.mockResolvedValue([
      claudeFile('commands/review.md', 'command', 100, { name: 'review', description: 'Review the change' }),
      claudeFile('settings.json', 'config', 2048),
      claudeFile('notes.txt', 'other', 512),
    ]);
    render(<ClaudeFilesView project={{ id: 'p1', cwd: '/home/u/app' }} />, { wrapper: wrapper() });
    await screen.findByText('3 files');
    expect(screen.getByText('1 command')).toBeTruthy();
    expect(screen.getByText('1 config file')).toBeTruthy();
    expect(screen.queryByText(/skill/)).toBeNull();
    expect(screen.getByText('2.0 KB')).toBeTruthy();
    expect(screen.getByText('512 B')).toBeTruthy();
    fireEvent.click(screen.getByText('commands/review.md'));
    expect(screen.getByText('Name')).toBeTruthy();
    expect(screen.getAllByText('Review the change')).toHaveLength(2);
  });

  it('a failed scan reads as a project without configuration', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.scanClaudeFiles.mockRejectedValue(new Error('not a folder'));
    render(<ClaudeFilesView project={{ id: 'p1', cwd: '/home/u/app' }} />, { wrapper: wrapper() });
    await screen.findByText('No Claude configuration found');
    expect(error).toHaveBeenCalledWith('Failed to scan Claude files:', expect.any(Error));
  });
});
