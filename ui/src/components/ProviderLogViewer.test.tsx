import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryWrapper } from '../test/query';
import type { LogEntry } from '../shell';

const shell = vi.hoisted(() => ({ getProviderLogs: vi.fn() }));
vi.mock('../shell', () => shell);

const { ProviderLogViewer } = await import('./ProviderLogViewer');

const entry = (message: string, changes: Partial<LogEntry> = {}): LogEntry => ({
  timestamp: '2024-01-02T03:04:05.678+02:00',
  level: 'info',
  provider: 'claude-code',
  message,
  details: null,
  ...changes,
});

let wrapper: ReturnType<typeof queryWrapper>['wrapper'];

beforeEach(() => {
  ({ wrapper } = queryWrapper());
});
afterEach(() => {
  cleanup();
  vi.resetAllMocks();
});

describe('log viewer', () => {
  it('draws one row per entry with time, level, source, message and details', async () => {
    shell.getProviderLogs.mockResolvedValue([
      entry('📂 Scanning projects', { details: { projects: 2 } }),
      entry('Watcher stopped', { level: 'WARNING', timestamp: 'garbage' }),
    ]);
    render(<ProviderLogViewer provider="claude-code" providerName="Claude Code" showBackButton onBack={() => {}} />, { wrapper });
    expect(await screen.findByText('📂 Scanning projects')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Claude Code Logs' })).toBeTruthy();
    expect(screen.getByText('{"projects":2}')).toBeTruthy();
    expect(screen.getAllByText('2024-01-02 01:04:05')).toHaveLength(1);
    expect(screen.getByText('garbage')).toBeTruthy();
    expect(screen.getByText('WARNING').className).toContain('text-yellow-400');
    expect(screen.getByText('Showing 2 most recent log entries')).toBeTruthy();
    expect(shell.getProviderLogs).toHaveBeenCalledWith({ provider: 'claude-code', maxLines: 100 });
  });

  it('shows no back button or title unless asked', async () => {
    shell.getProviderLogs.mockResolvedValue([]);
    render(<ProviderLogViewer provider="cursor" showBackButton />, { wrapper });
    expect(await screen.findByText('No logs available')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
    expect(screen.queryByRole('heading')).toBeNull();
    expect(screen.queryByText(/most recent log entries/)).toBeNull();
  });

  it('another line count is its own read: "Loading logs..." until it answers', async () => {
    let answer: (entries: LogEntry[]) => void = () => {};
    shell.getProviderLogs
      .mockResolvedValueOnce([entry('from the hundred')])
      .mockReturnValueOnce(new Promise((resolve) => (answer = resolve)));
    render(<ProviderLogViewer provider="codex" />, { wrapper });
    await screen.findByText('from the hundred');
    fireEvent.change(screen.getByLabelText('Number of lines'), { target: { value: '50' } });
    expect(await screen.findByText('Loading logs...')).toBeTruthy();
    expect(shell.getProviderLogs).toHaveBeenLastCalledWith({ provider: 'codex', maxLines: 50 });
    await act(async () => answer([entry('from the fifty')]));
    expect(await screen.findByText('from the fifty')).toBeTruthy();
  });

  it('a failed read shows the alert without rows or footer; a later read brings them back', async () => {
    shell.getProviderLogs.mockResolvedValueOnce([entry('first')]).mockRejectedValueOnce('Permission denied').mockResolvedValue([entry('again')]);
    render(<ProviderLogViewer provider="codex" />, { wrapper });
    await screen.findByText('first');
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to load logs: Permission denied');
    expect(screen.queryByText(/most recent log entries/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByText('again')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
