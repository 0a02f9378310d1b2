import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionListEntry } from '../../components/sessions/types';

const shell = vi.hoisted(() => ({
  getSessionGitDiff: vi.fn(),
  getSessionContent: vi.fn(),
  onSessionUpdated: vi.fn(async () => async () => {}),
  quickRateSession: vi.fn(),
}));
vi.mock('../../shell', () => shell);

const { SessionCard } = await import('../../components/sessions/SessionCard');
const { ActiveSessionCard } = await import('./ActiveSessionCard');

const Icon = ({ providerId }: { providerId: string }) => <span>{providerId} icon</span>;

const entry = (over: Partial<SessionListEntry> = {}): SessionListEntry => ({
  id: '1',
  sessionId: 's1',
  provider: 'claude-code',
  fileName: 's1.jsonl',
  filePath: '/p/s1.jsonl',
  userId: '',
  username: '',
  projectName: 'demo',
  projectId: null,
  sessionStartTime: '2026-03-05T10:00:00.000Z',
  sessionEndTime: '2026-03-05T10:03:20.000Z',
  fileSize: 0,
  durationMs: 200_000,
  processingStatus: 'pending',
  processedAt: null,
  coreMetricsStatus: 'pending',
  coreMetricsProcessedAt: null,
  assessmentStatus: 'not_started',
  assessmentCompletedAt: null,
  assessmentRating: null,
  aiModelSummary: null,
  aiModelQualityScore: null,
  aiModelMetadata: null,
  aiModelPhaseAnalysis: null,
  createdAt: '2026-03-05T10:00:00.000Z',
  uploadedAt: '2026-03-05T10:00:00.000Z',
  syncedToServer: false,
  syncFailedReason: null,
  cwd: '/work/demo',
  gitBranch: 'main',
  firstCommitHash: 'abcdef1234',
  latestCommitHash: null,
  ...over,
});

let client: QueryClient;
const wrap = (node: ReactNode) =>
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter>{node}</MemoryRouter>
    </QueryClientProvider>,
  );

beforeEach(() => {
  vi.clearAllMocks();
  client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  shell.getSessionContent.mockResolvedValue('');
});
afterEach(cleanup);

describe('SessionCard', () => {
  it('shows "0 B", the card duration and "UNSTAGED" without a latest commit', () => {
    wrap(<SessionCard session={entry()} ProviderIcon={Icon} />);
    screen.getByText('Size: 0 B');
    screen.getByText('Duration: 3m 20s');
    expect(screen.getByTitle('Unstaged changes from abcdef1').textContent).toBe('abcdef1 → UNSTAGED');
  });

  it('without a transcript shows "Metrics Only" and a square that does not process', () => {
    const onProcess = vi.fn();
    wrap(<SessionCard session={entry({ filePath: null })} ProviderIcon={Icon} onProcess={onProcess} />);
    screen.getByText('Metrics Only');
    fireEvent.click(screen.getByTitle('Metrics Only - No transcript file to process'));
    expect(onProcess).not.toHaveBeenCalled();
  });

  it('leaves out the rating and sync controls the screen gives no action for', () => {
    wrap(<SessionCard session={entry()} ProviderIcon={Icon} />);
    expect(screen.queryByTitle('Click to sync to server')).toBeNull();
    expect(screen.queryByTitle('thumbs_up')).toBeNull();
  });

  it('runs a square action without opening the session', () => {
    const onViewSession = vi.fn();
    const onShowSyncError = vi.fn();
    wrap(
      <SessionCard
        session={entry({ syncFailedReason: 'refused' })}
        ProviderIcon={Icon}
        onViewSession={onViewSession}
        onShowSyncError={onShowSyncError}
      />,
    );
    fireEvent.click(screen.getByTitle('Sync Failed - Click to view error'));
    expect(onShowSyncError).toHaveBeenCalledOnce();
    expect(onViewSession).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('link', { name: 'Session demo' }));
    expect(onViewSession).toHaveBeenCalledOnce();
  });
});

describe('ActiveSessionCard line counts', () => {
  const diff = (additions: number, deletions: number) => ({ stats: { additions, deletions } });

  it('asks for the first commit against the working folder when there is no latest one, and sums the files', async () => {
    shell.getSessionGitDiff.mockResolvedValue([diff(3, 1), diff(2, 0)]);
    wrap(<ActiveSessionCard session={entry()} isActive ProviderIcon={Icon} />);
    const counts = await screen.findByLabelText('Changed lines');
    expect(counts.textContent).toBe('51');
    expect(shell.getSessionGitDiff).toHaveBeenCalledWith({
      cwd: '/work/demo',
      firstCommitHash: 'abcdef1234',
      latestCommitHash: 'abcdef1234',
      isActive: true,
    });
    screen.getByText('Duration: 3m');
  });

  it.each<[string, Partial<SessionListEntry>, boolean]>([
    ['no working folder', { cwd: null }, true],
    ['no first commit', { firstCommitHash: null }, true],
    ['not active', {}, false],
  ])('never asks for a diff with %s', async (_name, over, isActive) => {
    wrap(<ActiveSessionCard session={entry(over)} isActive={isActive} ProviderIcon={Icon} />);
    await waitFor(() => expect(shell.getSessionContent).toHaveBeenCalled());
    expect(shell.getSessionGitDiff).not.toHaveBeenCalled();
    expect(screen.queryByLabelText('Changed lines')).toBeNull();
  });
});
