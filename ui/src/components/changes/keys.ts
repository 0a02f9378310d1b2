// The query keys of the changes, context and Claude-file views and of the viewer's tab badges.
export const changesKeys = {
  diff: (sessionId: string) => ['session-git-diff', sessionId] as const,
  diffStats: (sessionId: string, isActive: boolean) => ['session-git-diff-stats', sessionId, isActive] as const,
  /** Every line-count query of one session, whatever its active flag: what an update makes stale. */
  allDiffStats: (sessionId: string) => ['session-git-diff-stats', sessionId] as const,
  context: (sessionId: string, cwd: string) => ['session-context', sessionId, cwd] as const,
  contextStats: (sessionId: string, cwd: string) => ['session-context-stats', sessionId, cwd] as const,
  claudeFiles: (cwd: string) => ['claude-files', cwd] as const,
};
