import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

const openUrl = vi.fn(async (_url: string) => {});
vi.mock('../shell', () => ({ openUrl: (url: string) => openUrl(url) }));

const { commitRange, SessionHeader } = await import('./SessionHeader');

const SESSION = {
  provider: 'claude-code',
  projectName: 'demo',
  sessionStartTime: '2026-03-01T10:00:00.000Z',
  durationMs: 125_000,
  fileSize: 0,
  cwd: '/work/demo',
  project: null,
  aiModelSummary: null,
  gitBranch: 'main',
  firstCommitHash: null,
  latestCommitHash: null,
};
const SYNC = { synced: false, failed: false, reason: null };

afterEach(() => {
  cleanup();
  openUrl.mockClear();
});

describe('commitRange', () => {
  it.each([
    ['different commits', 'abcdef1234', '9876543210', 'abcdef1→9876543', 'View changes: abcdef1 → 9876543'],
    ['same first seven characters', 'abcdef1234', 'abcdef1999', 'abcdef1→UNSTAGED', 'View unstaged changes from abcdef1'],
    ['no latest commit', 'abcdef1234', null, 'abcdef1→UNSTAGED', 'View unstaged changes from abcdef1'],
  ])('%s', (_name, first, latest, text, title) => expect(commitRange(first, latest)).toEqual({ text, title }));
});

describe('SessionHeader', () => {
  it('a session without a first commit but with a folder says git info is unavailable; a size of 0 reads 0 B', () => {
    render(<SessionHeader session={SESSION} messageCount={3} sync={SYNC} />);
    expect(screen.getByText('Git info unavailable (historical session)')).toBeTruthy();
    expect(screen.getByText('0 B')).toBeTruthy();
    expect(screen.getByText('2m 5s')).toBeTruthy();
    expect(screen.getByText('3 msg')).toBeTruthy();
  });

  it('a missing size is a metrics-only session', () => {
    render(<SessionHeader session={{ ...SESSION, fileSize: null }} sync={SYNC} />);
    expect(screen.getByText('Metrics Only')).toBeTruthy();
  });

  it('the repository opens outside as its web address and never shows a token', () => {
    render(
      <SessionHeader session={{ ...SESSION, project: { name: 'demo', githubRepo: 'https://bot:ghp_secret@github.com/o/r.git' } }} sync={SYNC} />,
    );
    expect(document.body.textContent).not.toContain('ghp_secret');
    fireEvent.click(screen.getByRole('link', { name: 'github.com/o/r' }));
    expect(openUrl).toHaveBeenCalledWith('https://github.com/o/r');
  });

  it.each<[string, object, string, boolean]>([
    ['pending', { processingStatus: 'pending' }, 'Process Session', false],
    ['completed', { processingStatus: 'completed' }, 'AI Processed ✓', false],
    ['processing without a step', { processing: true }, 'Processing...', true],
    ['processing with a step', { processing: true, progress: { name: 'Calculating Metrics', percentage: 0 } }, 'Calculating Metrics (0%)', true],
  ])('process button: %s', (_name, props, label, disabled) => {
    render(<SessionHeader session={SESSION} sync={SYNC} onProcess={vi.fn()} {...props} />);
    const button = screen.getAllByText(label)[0]!.closest('button')!;
    expect(button.disabled).toBe(disabled);
  });

  it('a failed sync shows its reason on click, or "Unknown error"', () => {
    const onShowError = vi.fn();
    render(<SessionHeader session={SESSION} sync={{ synced: false, failed: true, reason: null, onShowError }} />);
    fireEvent.click(screen.getByRole('button', { name: 'Sync failed - Click to view error' }));
    expect(onShowError).toHaveBeenCalledWith('Unknown error');
  });
});
