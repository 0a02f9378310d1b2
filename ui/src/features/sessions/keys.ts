// The viewer's query keys. A prefix (the name and the session id) reaches every variant.
export const sessionKeys = {
  metadata: (sessionId: string) => ['session-metadata', sessionId] as const,
  project: (sessionId: string) => ['session-project', sessionId] as const,
  /** The transcript query's own key is built where it is read; this prefix makes it stale. */
  content: (sessionId: string) => ['session-content', sessionId] as const,
  metrics: (sessionId: string) => ['session-metrics', sessionId] as const,
  gitDiffStats: (sessionId: string, isActive?: boolean) =>
    (isActive === undefined ? ['session-git-diff-stats', sessionId] : ['session-git-diff-stats', sessionId, isActive]) as readonly unknown[],
  contextStats: (sessionId: string, cwd?: string) =>
    (cwd === undefined ? ['session-context-stats', sessionId] : ['session-context-stats', sessionId, cwd]) as readonly unknown[],
  localSessions: ['local-sessions'] as const,
};
