export const transcriptKeys = {
  content: (sessionId?: string, provider?: string, filePath?: string) =>
    ['session-content', sessionId, provider, filePath] as const,
};
