// What the analytics engine needs of the back end, handed in by the hooks so this code runs
// anywhere (the page, Node, tests).
import type { CommandRequest } from '../../lib/reply-bytes';


export type Row = Record<string, unknown>;

export interface FileDiffLike {
  new_path: string;
  stats: { additions?: number; deletions?: number };
}

export interface GitDiffArgs {
  cwd: string;
  firstCommitHash: string;
  latestCommitHash: string;
  isActive: boolean;
  sessionStartTime: number | null;
  sessionEndTime: number | null;
}

export interface AnalyticsBackend {
  executeSql(sql: string, params: unknown[]): Promise<Row[]>;
  getSessionContent(args: { provider: string; filePath: string; sessionId: string }): Promise<string>;
  /** The same read as a request a worker sends itself; missing or null where commands are no requests. */
  sessionContentRequest?(args: { provider: string; filePath: string; sessionId: string }): CommandRequest | null;
  getSessionGitDiff(args: GitDiffArgs): Promise<FileDiffLike[]>;
}

/** A version 4 UUID, also where `crypto.randomUUID` is missing (pages that are not a secure context). */
export function randomUuid(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
