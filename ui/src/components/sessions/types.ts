// stand-in: replaced at merge
export interface SessionListEntry {
  id: string;
  sessionId: string;
  provider: string;
  projectName: string;
  sessionStartTime: string | null;
  sessionEndTime: string | null;
  durationMs: number | null;
  fileSize: number;
}
