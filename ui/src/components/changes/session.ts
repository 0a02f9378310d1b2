// What the session tabs need of the viewer's session record, under the record's own names.
export interface ChangesSession {
  sessionId: string;
  cwd: string | null;
  firstCommitHash: string | null;
  latestCommitHash: string | null;
  /** ISO 8601 text, or null. */
  sessionStartTime: string | null;
  sessionEndTime: string | null;
}

/** The diff's two ends. Without a latest commit the first one stands in, so the working folder is compared with it. */
export function commitRange(session: Pick<ChangesSession, 'firstCommitHash' | 'latestCommitHash'>) {
  if (!session.firstCommitHash) return null;
  return { first: session.firstCommitHash, latest: session.latestCommitHash || session.firstCommitHash };
}

/** Epoch milliseconds of an ISO time, or null when it is missing or no time. */
export function epochMs(iso: string | null): number | null {
  if (!iso) return null;
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? null : ms;
}

const RECENT_END_MS = 172_800_000; // 48 hours

/**
 * The line counts' active flag: a session that made no commit and ended under 48 hours ago is
 * still compared with its working folder.
 */
export function lineCountsActive(session: ChangesSession, now: number): boolean {
  const range = commitRange(session);
  const end = epochMs(session.sessionEndTime);
  if (!range || range.first !== range.latest || end === null) return false;
  const since = now - end;
  return since >= 0 && since < RECENT_END_MS;
}
