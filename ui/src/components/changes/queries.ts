import { useQuery } from '@tanstack/react-query';
import { getSessionGitDiff, scanClaudeFiles, scanContextFiles } from '../../shell';
import type { ClaudeFile } from '../../shell/records';
import { changesKeys } from './keys';
import { type ChangesSession, commitRange, lineCountsActive } from './session';

/** The session as the git changes view is given it: times in epoch milliseconds. */
export interface DiffSession {
  sessionId: string;
  cwd: string | null;
  firstCommitHash: string | null;
  latestCommitHash: string | null;
  sessionStartTime: number | null;
  sessionEndTime: number | null;
}

/** The git changes view's diffs: active exactly while the session has no end. */
export function useSessionGitDiff(session: DiffSession) {
  const range = commitRange(session);
  const start = session.sessionStartTime;
  const end = session.sessionEndTime;
  return useQuery({
    queryKey: changesKeys.diff(session.sessionId),
    queryFn: () =>
      getSessionGitDiff({
        cwd: session.cwd ?? '',
        firstCommitHash: range?.first ?? '',
        latestCommitHash: range?.latest ?? '',
        isActive: end === null,
        sessionStartTime: start,
        sessionEndTime: end,
      }),
    enabled: Boolean(session.cwd && range),
  });
}

export function useContextFiles(sessionId: string, cwd: string) {
  return useQuery({
    queryKey: changesKeys.context(sessionId, cwd),
    queryFn: () => scanContextFiles(cwd),
    staleTime: 60_000,
  });
}

/** A failed scan reads as a project without configuration. */
export function useClaudeFiles(cwd: string | null | undefined, enabled = true) {
  return useQuery({
    queryKey: changesKeys.claudeFiles(cwd ?? ''),
    queryFn: async (): Promise<ClaudeFile[]> => {
      try {
        return await scanClaudeFiles(cwd ?? '');
      } catch (error) {
        console.error('Failed to scan Claude files:', error);
        return [];
      }
    },
    staleTime: 300_000,
    gcTime: 600_000,
    enabled: Boolean(cwd) && enabled,
  });
}

export interface ChangesBadge {
  additions: number;
  deletions: number;
}

/** The Changes tab's line counts; paused while that tab is open, whose view asks for itself. */
export function useChangesBadge(session: ChangesSession | null | undefined, currentTab: string): ChangesBadge | undefined {
  const range = session ? commitRange(session) : null;
  const isActive = session ? lineCountsActive(session, Date.now()) : false;
  const { data } = useQuery({
    queryKey: changesKeys.diffStats(session?.sessionId ?? '', isActive),
    queryFn: async () => {
      const diffs = await getSessionGitDiff({
        cwd: session?.cwd ?? '',
        firstCommitHash: range?.first ?? '',
        latestCommitHash: range?.latest ?? '',
        isActive,
      });
      return diffs.reduce(
        (sum, diff) => ({ additions: sum.additions + diff.stats.additions, deletions: sum.deletions + diff.stats.deletions }),
        { additions: 0, deletions: 0 },
      );
    },
    enabled: Boolean(session?.cwd && range) && currentTab !== 'changes',
  });
  return data;
}

export interface ContextBadge {
  fileCount: number;
  totalSize: number;
}

/** The Context tab's file count and total size; paused while that tab is open. */
export function useContextBadge(session: ChangesSession | null | undefined, currentTab: string): ContextBadge | undefined {
  const cwd = session?.cwd ?? '';
  const { data } = useQuery({
    queryKey: changesKeys.contextStats(session?.sessionId ?? '', cwd),
    queryFn: async () => {
      const files = await scanContextFiles(cwd);
      return { fileCount: files.length, totalSize: files.reduce((sum, file) => sum + file.size, 0) };
    },
    enabled: Boolean(cwd) && currentTab !== 'context',
  });
  return data;
}
