import type { QueryClient } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryWrapper } from '../../test/query';
import type { QueueItems, UploadItem } from '../../shell';

const shell = vi.hoisted(() => ({
  loadConfig: vi.fn(),
  login: vi.fn(),
  logout: vi.fn(),
  onConfigChanged: vi.fn(async () => async () => {}),
  getUploadQueueItems: vi.fn(),
  getUploadQueueStatus: vi.fn(),
  retrySingleUpload: vi.fn(),
  removeQueueItem: vi.fn(),
  retryFailedUploads: vi.fn(),
  clearFailedUploads: vi.fn(),
  getProviderLogs: vi.fn(async () => []),
}));
vi.mock('../../shell', () => shell);

const { UploadQueuePage } = await import('./UploadQueuePage');
const { useToastStore } = await import('../../stores/toastStore');

const item = (id: string, changes: Partial<UploadItem> = {}): UploadItem => ({
  id,
  provider: 'claude-code',
  project_name: 'demo',
  file_path: `/home/u/.tessaroke/sessions/claude-code/demo/${id}.jsonl`,
  file_name: `${id}.jsonl`,
  queued_at: '2025-06-01T10:00:00Z',
  retry_count: 0,
  next_retry_at: null,
  last_error: null,
  file_hash: null,
  file_size: 1536,
  session_id: id,
  content: null,
  cwd: null,
  ...changes,
});

const FAILED = item('f0000000-failed', { last_error: 'Server error (500): boom', retry_count: 3 });
const PENDING = item('p0000000-pending', { file_size: 1023 });

let client: QueryClient;
let wrapper: ReturnType<typeof queryWrapper>['wrapper'];

function givenQueue(items: QueueItems, counts = { pending: items.pending.length, processing: 0, failed: items.failed.length }) {
  shell.getUploadQueueItems.mockResolvedValue(items);
  shell.getUploadQueueStatus.mockResolvedValue({ ...counts, recent_uploads: [] });
}

const rows = () => screen.getAllByRole('listitem');
const toasts = () => useToastStore.getState().toasts.map((toast) => toast.message);

beforeEach(() => {
  ({ client, wrapper } = queryWrapper({ router: true }));
  useToastStore.setState({ toasts: [] });
  shell.loadConfig.mockResolvedValue({ apiKey: 'k', serverUrl: 'https://s.test', username: 'ada' });
  givenQueue({ pending: [], failed: [] });
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  vi.useRealTimers();
});

describe('upload queue page', () => {
  it('signed out shows only the notice, and still reads the queue', async () => {
    shell.loadConfig.mockResolvedValue({ apiKey: null, serverUrl: null, username: null });
    render(<UploadQueuePage />, { wrapper });
    expect((await screen.findByRole('link', { name: 'Go to settings to log in' })).getAttribute('href')).toBe('/settings');
    expect(screen.getByText(/only possible if you are logged in/)).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();
    await waitFor(() => expect(shell.getUploadQueueItems).toHaveBeenCalled());
  });

  it('an empty queue', async () => {
    render(<UploadQueuePage />, { wrapper });
    expect(await screen.findByText('No items in queue')).toBeTruthy();
    expect(screen.getByText('All uploads are complete')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry All Failed' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Clear All Failed' })).toHaveProperty('disabled', true);
  });

  it('failed rows first, then pending; counts from the status; bulk buttons follow the rows', async () => {
    givenQueue({ pending: [PENDING], failed: [FAILED] }, { pending: 4, processing: 1, failed: 0 });
    render(<UploadQueuePage />, { wrapper });
    await screen.findByText('Showing 2 items (1 failed, 1 pending)');
    const [failedRow, pendingRow] = rows();
    expect(within(failedRow!).getByText('Failed (3/3)')).toBeTruthy();
    expect(within(failedRow!).getByText('f0000000').getAttribute('title')).toBe('f0000000-failed.jsonl');
    expect(within(failedRow!).getByText('1.5 KB')).toBeTruthy();
    expect(within(failedRow!).getByText('Server error (500): boom')).toBeTruthy();
    expect(within(failedRow!).getByRole('button', { name: 'Retry upload' })).toBeTruthy();
    expect(within(pendingRow!).getByText('Pending')).toBeTruthy();
    expect(within(pendingRow!).getByText('1023 B')).toBeTruthy();
    expect(within(pendingRow!).queryByRole('button', { name: 'Retry upload' })).toBeNull();
    expect(screen.getByLabelText('Pending uploads').textContent).toBe('4');
    expect(screen.getByLabelText('Processing uploads').textContent).toBe('1');
    expect(screen.getByLabelText('Failed uploads').textContent).toBe('0');
    expect(screen.getByRole('button', { name: 'Retry All Failed' })).toHaveProperty('disabled', false);
    expect(screen.getByRole('button', { name: 'Clear All Failed' })).toHaveProperty('disabled', false);
  });

  it('"Clear All Failed" asks first; only the confirmation clears', async () => {
    givenQueue({ pending: [], failed: [FAILED] });
    shell.clearFailedUploads.mockResolvedValue(undefined);
    const invalidate = vi.spyOn(client, 'invalidateQueries');
    render(<UploadQueuePage />, { wrapper });
    await screen.findByText('Failed (3/3)');
    fireEvent.click(screen.getByRole('button', { name: 'Clear All Failed' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(shell.clearFailedUploads).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole('button', { name: 'Clear All Failed' }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Clear All Failed' }));
    await waitFor(() => expect(shell.clearFailedUploads).toHaveBeenCalledOnce());
    // Both lists are read again at once after the change, not at the next poll.
    await waitFor(() => expect(invalidate).toHaveBeenCalledWith({ queryKey: ['upload-queue'] }));
  });

  it.each([
    ['retry', 'Retry upload', 'retrySingleUpload', 'Failed to retry the upload: Item not found or not in failed state'],
    ['remove', 'Remove from queue', 'removeQueueItem', 'Failed to remove the item: Item not found in database'],
  ] as const)('a failed %s shows its error and the button comes back', async (_name, button, command, message) => {
    givenQueue({ pending: [], failed: [FAILED] });
    shell[command].mockRejectedValue(message.split(': ')[1]);
    render(<UploadQueuePage />, { wrapper });
    fireEvent.click(await screen.findByRole('button', { name: button }));
    await waitFor(() => expect(toasts()).toEqual([message]));
    expect(shell[command]).toHaveBeenCalledWith(FAILED.id);
    expect(screen.getByRole('button', { name: button })).toHaveProperty('disabled', false);
  });

  it('copying marks that row alone for 2 s; a failed copy shows nothing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    givenQueue({ pending: [PENDING], failed: [FAILED] });
    render(<UploadQueuePage />, { wrapper });
    await screen.findByText('Showing 2 items (1 failed, 1 pending)');
    const copyOf = (index: number) => within(rows()[index]!).getByRole('button', { name: 'Copy file path' });
    fireEvent.click(copyOf(1));
    await waitFor(() => expect(copyOf(1).textContent).toBe('✓'));
    expect(copyOf(0).textContent).toBe('');
    expect(writeText).toHaveBeenCalledWith(PENDING.file_path);
    await act(async () => vi.advanceTimersByTimeAsync(2_000));
    expect(copyOf(1).textContent).toBe('');

    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    writeText.mockRejectedValueOnce(new Error('denied'));
    fireEvent.click(copyOf(0));
    await waitFor(() => expect(error).toHaveBeenCalledWith('Failed to copy:', expect.any(Error)));
    expect(copyOf(0).textContent).toBe('');
    expect(toasts()).toEqual([]);
  });

  it('"Logs" opens the upload-queue log and "Back" returns', async () => {
    render(<UploadQueuePage />, { wrapper });
    fireEvent.click(await screen.findByRole('button', { name: 'Logs' }));
    expect(await screen.findByRole('heading', { name: 'Upload Queue Logs' })).toBeTruthy();
    await waitFor(() => expect(shell.getProviderLogs).toHaveBeenCalledWith({ provider: 'upload-queue', maxLines: 100 }));
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(await screen.findByText('No items in queue')).toBeTruthy();
  });
});
