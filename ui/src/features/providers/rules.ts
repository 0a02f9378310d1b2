// What the provider page derives from its editable copy of the settings; plain functions, so each
// rule can be read against its table of cases.
import type { ProjectInfo, ProviderConfig, ProviderId, SyncMode } from '../../shell';

/** true, false, or undefined while the check has not answered (which is not "missing"). */
export type FolderState = boolean | undefined;

export const defaultCopy = (defaultHome: string): ProviderConfig => ({
  enabled: false,
  homeDirectory: defaultHome,
  projectSelection: 'ALL',
  selectedProjects: [],
  lastScanned: null,
  syncMode: 'Nothing',
});

export const copyFromConfig = (config: ProviderConfig, defaultHome: string): ProviderConfig => ({
  ...config,
  homeDirectory: config.homeDirectory || defaultHome,
});

/** A change laid over the copy; an emptied home folder falls back to the default. */
export const applyChange = (copy: ProviderConfig, change: Partial<ProviderConfig>, defaultHome: string): ProviderConfig =>
  copyFromConfig({ ...copy, ...change }, defaultHome);

/**
 * The folder the home field shows and the missing-folder hint names. Where the back end decides
 * the folder, the default text stands for the tool's own place: the folder actually read is shown
 * instead, with the rule that put it there. Any other text is shown as it is.
 */
export function shownHome(
  text: string,
  defaultHome: string,
  readHome: string | undefined,
  rule: string | undefined,
): { folder: string; why: string | null } {
  if (text === defaultHome && readHome) return { folder: readHome, why: rule ?? null };
  return { folder: text, why: null };
}

/** Gemini's projects are told apart by folder; every other provider's by name. */
export const projectKey = (providerId: ProviderId, project: ProjectInfo) =>
  providerId === 'gemini-code' ? project.path : project.name;

/** What "Resume Watching" hands the watcher: the projects by the key the provider knows them by. */
export const startList = (providerId: ProviderId, copy: ProviderConfig, projects: readonly ProjectInfo[]) =>
  copy.projectSelection === 'ALL' ? projects.map((project) => projectKey(providerId, project)) : copy.selectedProjects;

interface WatchInputs {
  copy: ProviderConfig;
  folder: FolderState;
}

export const canStart = ({ copy, folder }: WatchInputs) =>
  copy.enabled && folder === true && (copy.projectSelection === 'ALL' || copy.selectedProjects.length > 0);

/** Why "Resume Watching" is off, for a stopped watcher that cannot start. */
export function watcherHint({ copy, folder }: WatchInputs): string {
  if (!copy.enabled) return 'Enable the provider to start file watching';
  if (folder === false) return 'Cannot start watcher - directory does not exist';
  if (copy.projectSelection === 'SELECTED' && copy.selectedProjects.length === 0) return 'Select at least one project to watch';
  return 'Configure your projects above to start watching';
}

/** The sync and project choices: locked while busy, while off, or while the folder is missing. */
export const choicesDisabled = ({ busy, copy, folder }: { busy: boolean; copy: ProviderConfig; folder: FolderState }) =>
  busy || !copy.enabled || folder === false;

/**
 * Neither rescan nor clear runs on a missing folder: a clear would delete every session and the
 * rescan that follows would find none.
 */
// A missing folder turns "Clear & Rescan" off too: it would delete the sessions and then find
// nothing to scan them back from.
export const dataActionsDisabled = ({ rescanning, copy, folder }: { rescanning: boolean; copy: ProviderConfig; folder: FolderState }) =>
  rescanning || !copy.enabled || folder === false;

/** Beside "Scan Complete" when the scan passed sessions over; nothing when every one went in. */
export const unreadNote = (unread: number | undefined, unwritten?: number, unwrittenReason?: string) => {
  const sessions = (count: number) => `${count} ${count === 1 ? 'session' : 'sessions'}`;
  const notes = [
    unread ? `${sessions(unread)} could not be read: see the provider log` : undefined,
    unwritten ? `${sessions(unwritten)} could not be written${unwrittenReason ? `: ${unwrittenReason}` : ''}` : undefined,
  ].filter((note) => note !== undefined);
  return notes.length > 0 ? notes.join('. ') : undefined;
};

type UploadingMode = Exclude<SyncMode, 'Nothing'>;

/** Uploads start only once the user has agreed; leaving "Nothing" is the one step that asks. */
export const needsSyncConfirmation = (current: SyncMode, next: SyncMode | undefined): next is UploadingMode =>
  current === 'Nothing' && (next === 'Metrics Only' || next === 'Transcript and Metrics');

export const SYNC_CONFIRMATIONS: Record<UploadingMode, { title: string; message: string }> = {
  'Metrics Only': {
    title: 'Enable Privacy-Aware Sync?',
    message:
      'This will upload only session metadata and metrics to the server. Your transcripts will remain completely private on your local machine. Historical and future metrics will be synced.',
  },
  'Transcript and Metrics': {
    title: 'Enable Full Synchronization?',
    message:
      'This will upload all historical and future transcripts and metrics to the server (they can be subsequently deleted there if you need to). Are you sure you want to enable this feature?',
  },
};

export const clearConfirmMessage = (name: string) =>
  [
    `⚠️ This will permanently delete ALL sessions and metrics for ${name} from your local database.`,
    '',
    'This action cannot be undone and will delete:',
    '• All session data and transcripts',
    '• All calculated metrics',
    '• All AI-generated summaries and assessments',
    '',
    'After clearing, a rescan will automatically start to find sessions in the provider directory.',
    '',
    'Are you sure you want to continue?',
  ].join('\n');

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const MONTH = 30 * DAY;
const YEAR = 365 * DAY;

const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'}`;

/** The time from `then` to `now` in words ("3 minutes", "about 2 hours"), or null when `then` is no date. */
export function timeSince(then: string, now: number): string | null {
  const at = Date.parse(then);
  if (Number.isNaN(at)) return null;
  const ms = Math.max(0, now - at);
  if (ms < 30_000) return 'less than a minute';
  if (ms < 45 * MINUTE) return plural(Math.max(1, Math.round(ms / MINUTE)), 'minute');
  if (ms < 90 * MINUTE) return 'about 1 hour';
  if (ms < DAY) return `about ${plural(Math.round(ms / HOUR), 'hour')}`;
  if (ms < 30 * DAY) return plural(Math.max(1, Math.round(ms / DAY)), 'day');
  if (ms < 2 * MONTH) return `about ${plural(Math.round(ms / MONTH), 'month')}`;
  if (ms < YEAR) return plural(Math.round(ms / MONTH), 'month');
  const years = Math.floor(ms / YEAR);
  const rest = ms - years * YEAR;
  if (rest < 3 * MONTH) return `about ${plural(years, 'year')}`;
  if (rest < 9 * MONTH) return `over ${plural(years, 'year')}`;
  return `almost ${plural(years + 1, 'year')}`;
}

/** The folder picker tip, naming the provider's own hidden folder when its home has one. */
export function hiddenFolderTip(homeDirectory: string): string {
  const hidden = homeDirectory.split(/[\\/]/).find((part) => part.startsWith('.') && part.length > 1);
  const tip = 'Tip: Press Ctrl+H in the folder picker to show hidden folders';
  return hidden ? `${tip} like ${hidden}` : tip;
}
