// One typed function per back-end command and event. Command names and argument keys are spelled
// out here only; hooks call these functions. A command of one argument takes it as it is; one of
// several takes its argument object, keyed as the back end reads it, so a hook can hand it to a
// mutation whole.
import { commandRequest, invoke } from './core';
import { listen, type UnlistenFn } from './event';
import type {
  ActivityLogEntry,
  ClaudeFile,
  ContextFile,
  CursorWatcherStatus,
  FileDiff,
  LogEntry,
  LogLevel,
  LogName,
  MigrationReport,
  Project,
  ProjectInfo,
  ProviderConfig,
  ProviderFolders,
  ProviderId,
  QueueItems,
  RescanProgress,
  SessionInfo,
  SessionRating,
  SessionSyncProgress,
  TessarokeConfig,
  UploadStatus,
  WatcherStatus,
} from './records';
import type { InvokeArgs } from './transport';

/** A command that only acts: it answers null. */
async function run(cmd: string, args?: InvokeArgs): Promise<void> {
  await invoke<null>(cmd, args);
}

// Configuration

export const loadConfig = () => invoke<TessarokeConfig>('load_config_command');
/** Missing keys and nulls leave a field unset. */
export const saveConfig = (config: Partial<TessarokeConfig>) => run('save_config_command', { config });
export const clearConfig = () => run('clear_config_command');
export const loadProviderConfig = (providerId: ProviderId) =>
  invoke<ProviderConfig>('load_provider_config_command', { providerId });
export const saveProviderConfig = (args: { providerId: ProviderId; config: ProviderConfig }) =>
  run('save_provider_config_command', args);
export const deleteProviderConfig = (providerId: ProviderId) => run('delete_provider_config_command', { providerId });
/** A leading "~" is the home folder; never fails, a lookup error is false. */
export const checkDirectoryExists = (path: string) => invoke<boolean>('check_directory_exists', { path });
/** Where the back end reads the provider's sessions while its home field holds `homeDirectory`. */
export const getProviderFolders = (args: { providerId: ProviderId; homeDirectory: string }) =>
  invoke<ProviderFolders>('get_provider_folders', args);
/** Newest first. */
export const scanProjects = (args: { providerId: ProviderId; directory: string }) =>
  invoke<ProjectInfo[]>('scan_projects_command', args);
/** A Markdown document; there is none for "cursor.md". */
export const loadSetupInstructions = (fileName: string) =>
  invoke<string>('load_setup_instructions_command', { fileName });

// Logs

export const addActivityLog = (entry: ActivityLogEntry) => run('add_activity_log_command', { entry });
/** Newest first; no limit reads them all. */
export const getActivityLogs = (limit?: number | null) =>
  invoke<ActivityLogEntry[]>('get_activity_logs_command', { limit });
/** Newest first; without maxLines the whole log. */
export const getProviderLogs = (args: { provider: LogName; maxLines?: number | null }) =>
  invoke<LogEntry[]>('get_provider_logs', args);
export const logUpdaterEvent = (args: { level: LogLevel; message: string; details?: unknown }) =>
  run('log_updater_event_command', args);
/** The origin of the update endpoint the back end's check asks, e.g. "https://updates.example.com". */
export const getUpdateHost = () => invoke<string>('get_update_host');
export const FOLDER_NEEDS_WINDOW = 'Opening folders needs the Tessaroke desktop window; in browser mode, open the folder from your file manager.';
/** The path must be an existing folder, given in full. */
export const openFolderInOs = (path: string) => run('open_folder_in_os', { path });

// Watchers

export interface WatcherCommands<Status> {
  /** Replaces a running watcher of the provider. */
  start(projects: string[]): Promise<void>;
  stop(): Promise<void>;
  /** The idle status when none runs. */
  status(): Promise<Status>;
}

function watcherCommands<Status>(name: string): WatcherCommands<Status> {
  return {
    start: (projects) => run(`start_${name}_watcher`, { projects }),
    stop: () => run(`stop_${name}_watcher`),
    status: () => invoke<Status>(`get_${name}_watcher_status`),
  };
}

/** Each provider's live watcher, by provider id. */
export const watchers = {
  'claude-code': watcherCommands<WatcherStatus>('claude'),
  'github-copilot': watcherCommands<WatcherStatus>('copilot'),
  opencode: watcherCommands<WatcherStatus>('opencode'),
  codex: watcherCommands<WatcherStatus>('codex'),
  'gemini-code': watcherCommands<WatcherStatus>('gemini'),
  cursor: watcherCommands<CursorWatcherStatus>('cursor'),
} as const satisfies Record<ProviderId, WatcherCommands<WatcherStatus | CursorWatcherStatus>>;

// Historical scan and sync

/** Reports its way through "rescan-progress"; answers every session found. */
export const scanHistoricalSessions = (providerId: ProviderId) =>
  invoke<SessionInfo[]>('scan_historical_sessions', { providerId });
/** Queues the last scan's sessions for upload; does not wait for the uploads. */
export const syncHistoricalSessions = (providerId: ProviderId) => run('sync_historical_sessions', { providerId });
export const getSessionSyncProgress = (providerId: ProviderId) =>
  invoke<SessionSyncProgress>('get_session_sync_progress', { providerId });
export const resetSessionSyncProgress = (providerId: ProviderId) => run('reset_session_sync_progress', { providerId });

// Upload queue

export const getUploadQueueStatus = () => invoke<UploadStatus>('get_upload_queue_status');
export const getUploadQueueItems = () => invoke<QueueItems>('get_upload_queue_items');
/** `itemId` is the id of an item of the lists. */
export const removeQueueItem = (itemId: string) => run('remove_queue_item', { itemId });
export const retrySingleUpload = (itemId: string) => run('retry_single_upload', { itemId });
export const retryFailedUploads = () => run('retry_failed_uploads');
export const clearFailedUploads = () => run('clear_failed_uploads');
/**
 * No back-end command has this name yet, so the call rejects with "Command upload_session_to_queue
 * not found"; the page shows that text as its failure.
 */
export const uploadSessionToQueue = (sessionId: string) => run('upload_session_to_queue', { sessionId });

// Projects and sessions

/** Most recently updated first. */
export const getAllProjects = () => invoke<Project[]>('get_all_projects');
export const getProjectById = (projectId: string) => invoke<Project | null>('get_project_by_id', { projectId });
/** The canonical transcript at `filePath`, as text; with `headBytes`, only its whole lines within that many bytes. */
export const getSessionContent = (args: { provider: ProviderId; filePath: string; sessionId: string; headBytes?: number }) =>
  invoke<string>('get_session_content', args);
/** The same command as a request the viewer's worker sends itself (a large transcript never passes the page's thread); null outside browser mode. */
export const getSessionContentRequest = (args: { provider: ProviderId; filePath: string; sessionId: string }) =>
  commandRequest('get_session_content', args);
export const quickRateSession = (args: { sessionId: string; rating: SessionRating }) =>
  run('quick_rate_session', args);
export const getSessionRating = (sessionId: string) => invoke<string | null>('get_session_rating', { sessionId });
/** The times are epoch milliseconds. */
export const getSessionGitDiff = (args: {
  cwd: string;
  firstCommitHash: string;
  latestCommitHash: string;
  isActive: boolean;
  sessionStartTime?: number | null;
  sessionEndTime?: number | null;
}) => invoke<FileDiff[]>('get_session_git_diff', args);
export const scanContextFiles = (cwd: string) => invoke<ContextFile[]>('scan_context_files', { cwd });
export const scanClaudeFiles = (cwd: string) => invoke<ClaudeFile[]>('scan_claude_files', { cwd });

// Database

/** Runs the first statement of `sql` on the back end's connection; rows are keyed by column name. */
export const executeSql = <Row = Record<string, unknown>>(sql: string, params: unknown[] = []) =>
  invoke<Row[]>('execute_sql', { sql, params });
/** The same command as a request a worker sends itself (a large reply never passes the page's thread); null outside browser mode. */
export const executeSqlRequest = (sql: string, params: unknown[] = []) => commandRequest('execute_sql', { sql, params });
/** Both answer the message that says what was cleared. */
export const clearAllSessions = () => invoke<string>('clear_all_sessions');
export const clearProviderSessions = (providerId: ProviderId) =>
  invoke<string>('clear_provider_sessions', { providerId });
export const migrateToCanonical = (args: { provider: string; dryRun: boolean }) =>
  invoke<MigrationReport>('migrate_to_canonical_command', args);

// Account

/** Runs a whole browser sign-in against the service at `serverUrl`. */
export const login = (serverUrl: string) => run('login_command', { serverUrl });
export const logout = () => run('logout_command');

// Events: each handler gets the payload; the promise gives the function that stops delivery.

function onEvent<Payload>(event: string) {
  return (handler: (payload: Payload) => void): Promise<UnlistenFn> =>
    listen<Payload>(event, (e) => handler(e.payload));
}

/** The payload is the session id. */
export const onSessionUpdated = onEvent<string>('session-updated');
export const onSessionDetected = onEvent<unknown>('session-detected');
export const onSessionCompleted = onEvent<string>('session-completed');
export const onSessionSynced = onEvent<string>('session-synced');
export const onSessionSyncFailed = onEvent<string>('session-sync-failed');
/** The payload is the project id. */
export const onProjectUpdated = onEvent<string>('project-updated');
export const onConfigChanged = onEvent<null>('config-changed');
/** Browser mode: an address the desktop could not open, for the page to open in a new tab. */
export const onOpenUrl = onEvent<{ url: string }>('open-url');
export const onRescanProgress = onEvent<RescanProgress>('rescan-progress');
/** A route path the window is asked to show. */
export const onNavigate = onEvent<string>('navigate');
