// The back end's records as they travel in JSON: configuration records and project objects use
// camel-case keys, every other reply snake-case ones. Counts are numbers; times are RFC 3339 texts
// unless a field says epoch milliseconds.

export type ProviderId = 'claude-code' | 'github-copilot' | 'opencode' | 'codex' | 'gemini-code' | 'cursor';

/** The logs the back end will read: one per provider, and its own. */
export type LogName = ProviderId | 'app' | 'system' | 'database' | 'upload-queue' | 'updater' | 'events';

/** The account configuration; every key is present in a reply, null when not set. */
export interface TessarokeConfig {
  apiKey: string | null;
  serverUrl: string | null;
  username: string | null;
  name: string | null;
  avatarUrl: string | null;
  tenantId: string | null;
  tenantName: string | null;
}

export type ProjectSelection = 'ALL' | 'SELECTED';
export type SyncMode = 'Nothing' | 'Metrics Only' | 'Transcript and Metrics';

export interface ProviderConfig {
  enabled: boolean;
  homeDirectory: string;
  projectSelection: ProjectSelection;
  selectedProjects: string[];
  lastScanned: string | null;
  syncMode: SyncMode;
}

/** A project as a provider's own folders show it. */
/** The folders the back end reads a provider's sessions from, "~" expanded. */
export interface ProviderFolders {
  home: string;
  sessions: string;
}

export interface ProjectInfo {
  name: string;
  path: string;
  lastModified: string;
}

export interface ActivityLogEntry {
  timestamp: string;
  type: string;
  provider: string;
  message: string;
  details?: unknown;
}

export interface LogEntry {
  timestamp: string;
  level: string;
  provider: string;
  message: string;
  /** Any JSON value; null when the line has none. */
  details: unknown;
}

export type LogLevel = 'INFO' | 'WARN' | 'ERROR';

export interface WatcherStatus {
  is_running: boolean;
  /** The three counts are the whole upload queue's, the same for every provider. */
  pending_uploads: number;
  processing_uploads: number;
  failed_uploads: number;
}

export interface CursorWatcherStatus {
  is_running: boolean;
  active_sessions: number;
}

/** A session found on disk by a provider's scanner. */
export interface SessionInfo {
  provider: string;
  project_name: string;
  session_id: string;
  file_path: string;
  file_name: string;
  session_start_time: string | null;
  session_end_time: string | null;
  duration_ms: number | null;
  file_size: number;
  content: string | null;
  cwd: string | null;
  project_hash: string | null;
}

export interface SessionSyncProgress {
  is_scanning: boolean;
  is_syncing: boolean;
  total_sessions: number;
  synced_sessions: number;
  current_provider: string;
  current_project: string;
  sessions_found: SessionInfo[];
  errors: string[];
  is_complete: boolean;
  initial_queue_size: number | null;
  is_uploading: boolean;
}

export interface UploadItem {
  /** The session's row id in the local database. */
  id: string;
  provider: string;
  project_name: string;
  file_path: string;
  file_name: string;
  queued_at: string;
  retry_count: number;
  next_retry_at: string | null;
  last_error: string | null;
  file_hash: string | null;
  file_size: number;
  session_id: string | null;
  content: string | null;
  cwd: string | null;
}

export interface UploadStatus {
  pending: number;
  processing: number;
  failed: number;
  /** Always empty. */
  recent_uploads: UploadItem[];
}

export interface QueueItems {
  pending: UploadItem[];
  failed: UploadItem[];
}

/** A row of the projects table with its session count; the times are epoch milliseconds. */
export interface Project {
  id: string;
  name: string;
  githubRepo: string | null;
  cwd: string;
  type: string;
  createdAt: number;
  updatedAt: number;
  sessionCount: number;
}

/** The three ratings the pages offer; the back end stores the text without checking it. */
export type SessionRating = 'thumbs_up' | 'meh' | 'thumbs_down';

export interface FileDiff {
  old_path: string;
  new_path: string;
  change_type: 'added' | 'deleted' | 'modified' | 'renamed';
  language: string | null;
  /** One element: the file's whole unified diff. */
  hunks: string[];
  stats: { additions: number; deletions: number };
  is_binary: boolean;
  old_content: string | null;
  new_content: string | null;
}

export interface ContextFile {
  file_name: string;
  file_path: string;
  relative_path: string;
  content: string;
  size: number;
}

export interface ClaudeFile {
  file_name: string;
  file_path: string;
  relative_path: string;
  content: string;
  size: number;
  file_type: 'command' | 'skill' | 'config' | 'other';
  metadata: { name: string | null; description: string | null } | null;
}

export interface MigrationReport {
  provider: string;
  total_sessions: number;
  successful: number;
  failed: number;
  errors: string[];
  dry_run: boolean;
}

/** The payload of "rescan-progress". */
export interface RescanProgress {
  provider: string;
  phase: 'starting' | 'scanning' | 'processing' | 'complete';
  current: number;
  total: number;
  message: string;
  /** On "complete" only, when sessions were passed over (unreadable or refused). */
  unread?: number;
  /** On "complete" only, when sessions were read but their cache files could not be written. */
  unwritten?: number;
  /** With `unwritten`: the first failed file and the system's reason. */
  unwritten_reason?: string;
}
