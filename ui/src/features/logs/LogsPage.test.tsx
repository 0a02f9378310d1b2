import type { QueryClient } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryWrapper } from '../../test/query';

const shell = vi.hoisted(() => ({ getProviderLogs: vi.fn() }));
vi.mock('../../shell', () => shell);

const { LogsPage } = await import('./LogsPage');

const entry = (message: string) => ({ timestamp: '2025-06-01T10:00:00Z', level: 'INFO', provider: 'app', message, details: null });

let client: QueryClient;
let wrapper: ReturnType<typeof queryWrapper>['wrapper'];

beforeEach(() => {
  ({ client, wrapper } = queryWrapper());
});
afterEach(() => {
  cleanup();
  vi.resetAllMocks();
});

describe('logs page', () => {
  it('offers the system logs and three providers, starting at Application with 100 lines', async () => {
    shell.getProviderLogs.mockResolvedValue([entry('started')]);
    render(<LogsPage />, { wrapper });
    await screen.findByText('started');
    const source = screen.getByLabelText('Log source') as HTMLSelectElement;
    expect(source.value).toBe('app');
    const groups = within(source).getAllByRole('group').map((group) => [
      group.getAttribute('label'),
      within(group).getAllByRole('option').map((option) => option.textContent),
    ]);
    expect(groups).toEqual([
      ['System Logs', ['Application', 'System', 'Database', 'Upload Queue', 'Auto-Update']],
      ['Provider Logs', ['Claude Code', 'OpenCode', 'Codex']],
    ]);
    expect((screen.getByLabelText('Number of lines') as HTMLSelectElement).value).toBe('100');
    fireEvent.change(source, { target: { value: 'codex' } });
    await vi.waitFor(() => expect(shell.getProviderLogs).toHaveBeenLastCalledWith({ provider: 'codex', maxLines: 100 }));
  });

  it('keeps its footer under the alert while earlier rows are held', async () => {
    shell.getProviderLogs.mockResolvedValueOnce([entry('held')]).mockRejectedValue('disk I/O error');
    render(<LogsPage />, { wrapper });
    await screen.findByText('held');
    await act(() => client.refetchQueries());
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to load logs: disk I/O error');
    expect(screen.getByText('Showing 1 most recent log entries')).toBeTruthy();
  });
});
