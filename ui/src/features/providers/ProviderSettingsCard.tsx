import { AlertTriangle, FolderOpen, Info, Search, Trash2 } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { RescanProgressPanel } from '../../components/RescanProgressPanel';
import { useAuth } from '../../lib/auth';
import { open } from '../../shell/dialog';
import { inBrowser, type ProjectSelection, type SyncMode } from '../../shell';
import { ProviderIcon, type ProviderCatalogEntry } from './catalog';
import { useRecordedSessionCount, useSetupInstructions } from './hooks';
import {
  choicesDisabled,
  clearConfirmMessage,
  dataActionsDisabled,
  hiddenFolderTip,
  projectKey,
  SYNC_CONFIRMATIONS,
  timeSince,
  unreadNote,
  watcherHint,
} from './rules';
import { SetupInstructionsPanel } from './SetupInstructionsPanel';
import { useProviderSettings } from './use-provider-settings';
import { useRescan } from './use-rescan';
import { useSyncModeHighlight } from './use-sync-highlight';

interface Props {
  agent: ProviderCatalogEntry;
  headerActions?: ReactNode;
}

const SYNC_CHOICES: { value: SyncMode; label: string }[] = [
  { value: 'Nothing', label: 'Nothing' },
  { value: 'Metrics Only', label: 'Metrics Only' },
  { value: 'Transcript and Metrics', label: 'Transcript & Metrics' },
];

const PROJECT_CHOICES: { value: ProjectSelection; label: string }[] = [
  { value: 'ALL', label: 'All projects' },
  { value: 'SELECTED', label: 'Selected only' },
];

function Section({ title, children, className = '', ...rest }: { title: string; children: ReactNode; className?: string; id?: string; 'data-tour'?: string }) {
  return (
    <section className={`flex flex-col gap-2 rounded-box ${className}`} {...rest}>
      <h3 className="font-semibold">{title}</h3>
      {children}
    </section>
  );
}

function Choices<Value extends string>({
  name,
  choices,
  value,
  disabled,
  onChange,
}: {
  name: string;
  choices: { value: Value; label: string }[];
  value: Value;
  disabled: boolean;
  onChange: (value: Value) => void;
}) {
  return (
    <div className="flex flex-wrap gap-x-6 gap-y-2" role="radiogroup" aria-label={name}>
      {choices.map((choice) => (
        <label key={choice.value} className="flex cursor-pointer items-center gap-2 text-sm">
          <input
            type="radio"
            className="radio radio-primary radio-sm"
            name={name}
            checked={value === choice.value}
            disabled={disabled}
            onChange={() => onChange(choice.value)}
          />
          {choice.label}
        </label>
      ))}
    </div>
  );
}

export function ProviderSettingsCard({ agent, headerActions }: Props) {
  const settings = useProviderSettings(agent);
  const { copy, folder } = settings;
  const { progress, failure, rescanning, rescan, clearAndRescan } = useRescan(agent.id);
  const guide = useSetupInstructions(agent.id, agent.setupInstructionsFile);
  const { user } = useAuth();
  const highlight = useSyncModeHighlight();
  const [clearConfirmOpen, setClearConfirmOpen] = useState(false);
  const recorded = useRecordedSessionCount(agent.id);
  // Turning a provider on watches for new sessions only; the ones already on disk wait for a rescan.
  const [rescanHint, setRescanHint] = useState(false);
  // Switched on before the count was read: the hint waits for it.
  const [hintAsked, setHintAsked] = useState(false);
  useEffect(() => {
    if (!hintAsked || recorded.data === undefined) return;
    setHintAsked(false);
    setRescanHint(recorded.data === 0);
  }, [hintAsked, recorded.data]);
  const startRescan = () => {
    setHintAsked(false);
    setRescanHint(false);
    rescan();
  };

  const locked = choicesDisabled({ busy: settings.busy, copy, folder });
  const dimmed = !copy.enabled || folder === false ? 'opacity-50' : '';
  const actionsOff = dataActionsDisabled({ rescanning, copy, folder });
  const now = Date.now();
  const lastScanned = copy.lastScanned ? (timeSince(copy.lastScanned, now) ?? null) : null;
  const browserTab = inBrowser();

  async function browse() {
    try {
      const chosen = await open({ directory: true, multiple: false, defaultPath: settings.homeFolder });
      if (typeof chosen === 'string') settings.update({ homeDirectory: chosen });
    } catch (error) {
      console.error('Error opening folder picker:', error);
    }
  }

  const toggleProject = (key: string, checked: boolean) =>
    settings.update({
      selectedProjects: checked ? [...copy.selectedProjects, key] : copy.selectedProjects.filter((p) => p !== key),
    });

  const sync = settings.pendingSyncMode ? SYNC_CONFIRMATIONS[settings.pendingSyncMode] : null;

  return (
    <div className="card bg-base-100 shadow-sm">
      <div className="card-body gap-5">
        <header className="flex flex-wrap items-center justify-between gap-4">
          <div className="flex min-w-0 items-center gap-3">
            <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-lg bg-base-200">
              <ProviderIcon providerId={agent.id} size={24} />
            </span>
            <div className="min-w-0">
              <h1 className="card-title">{agent.name}</h1>
              <p className="text-sm text-base-content/70">{agent.description}</p>
            </div>
          </div>
          <div className="flex items-center gap-3">
            {headerActions}
            <label className="flex cursor-pointer items-center gap-2" data-tour="enable-toggle">
              <span className="text-sm font-medium">Enabled</span>
              <input
                type="checkbox"
                className="toggle toggle-primary"
                checked={copy.enabled}
                disabled={settings.busy}
                onChange={(event) => {
                  const on = event.target.checked;
                  void settings.setEnabled(on);
                  setRescanHint(false);
                  setHintAsked(on);
                }}
              />
            </label>
          </div>
        </header>

        <div className="divider my-0" />

        {/* Only where a rescan can find something: not beside "Provider Not Installed". */}
        {rescanHint && copy.enabled && folder === true && settings.sessionsFolder === true && (
          <div role="status" className="alert alert-info alert-soft items-start">
            <Info className="h-5 w-5 shrink-0" aria-hidden />
            <div className="flex-1">
              <p className="font-semibold">Next step: Rescan</p>
              <p className="text-sm">
                {agent.name} is on and new sessions are recorded as they are written. Sessions already on disk are
                imported by a rescan.
              </p>
            </div>
            <button type="button" className="btn btn-sm btn-primary" disabled={actionsOff} onClick={startRescan}>
              <Search className="h-4 w-4" aria-hidden />
              Rescan now
            </button>
          </div>
        )}

        {agent.setupInstructionsFile && guide.data && (
          <SetupInstructionsPanel content={guide.data} isProviderInstalled={folder !== false} providerName={agent.name} />
        )}

        {folder === false && (
          <div role="alert" className="alert alert-warning alert-soft items-start">
            <AlertTriangle className="h-5 w-5 shrink-0" aria-hidden />
            <div>
              <p className="font-semibold">Provider Not Installed</p>
              <p className="text-sm">
                The directory <code className="font-mono">{settings.missingFolder}</code> does not exist. Install{' '}
                {agent.name} or set a custom directory below to enable this provider.
              </p>
            </div>
          </div>
        )}

        <Section title="Home Directory" data-tour="home-directory">
          <div className="flex gap-2">
            <input
              type="text"
              aria-label="Home Directory"
              className="input input-sm flex-1 font-mono"
              value={settings.homeShown}
              placeholder={agent.defaultHomeDirectory}
              // Saves do not lock the field: a locked field would drop the focus in mid-typing.
              disabled={settings.loading}
              onChange={(event) => settings.typeHome(event.target.value)}
            />
            {/* A browser tab cannot show the desktop's folder picker: the folder is typed there. */}
            {!browserTab && (
              <button type="button" className="btn btn-sm" disabled={settings.busy} onClick={() => void browse()}>
                <FolderOpen className="h-4 w-4" aria-hidden />
                Browse...
              </button>
            )}
          </div>
          {settings.homeWhy && <p className="text-xs text-base-content/60">{settings.homeWhy}</p>}
          <p className="text-xs text-base-content/60">
            {browserTab
              ? 'Type the folder\'s path: in browser mode there is no folder picker.'
              : hiddenFolderTip(agent.defaultHomeDirectory)}
          </p>
        </Section>

        <Section title="File Watching" data-tour="file-watching" className={copy.enabled ? '' : 'opacity-50'}>
          <div className="flex flex-wrap items-center justify-between gap-3 rounded-box bg-base-200 p-3">
            <span data-live={settings.running || undefined} className="flex items-center gap-2 text-sm">
              <span className={`h-2.5 w-2.5 rounded-full ${settings.running ? 'bg-success' : 'bg-base-content/30'}`} aria-hidden />
              {settings.running ? 'Watching files' : 'Not watching'}
            </span>
            {settings.running ? (
              <button
                type="button"
                className="btn btn-sm btn-outline btn-warning"
                disabled={settings.watcherBusy || !copy.enabled}
                onClick={settings.pause}
              >
                {settings.stopping && <span className="loading loading-spinner loading-xs" aria-hidden />}
                {settings.stopping ? 'Pausing...' : 'Pause Watching'}
              </button>
            ) : (
              <button
                type="button"
                className="btn btn-sm btn-primary"
                disabled={!settings.canStart || settings.watcherBusy || !copy.enabled}
                onClick={settings.resume}
              >
                {settings.starting && <span className="loading loading-spinner loading-xs" aria-hidden />}
                {settings.starting ? 'Resuming...' : 'Resume Watching'}
              </button>
            )}
          </div>
          {!settings.running && !settings.canStart && (
            <p className="text-xs text-base-content/60">{watcherHint({ copy, folder })}</p>
          )}
          {settings.stopped && settings.canStart && (
            <p className="text-xs text-base-content/60">New sessions are not recorded until watching resumes</p>
          )}
        </Section>

        {user && (
          <Section
            title="Synchronization"
            id="sync-mode"
            className={`-m-2 p-2 transition-[background-color] duration-1000 ${dimmed} ${highlight ? 'bg-warning/20' : ''}`}
          >
            <Choices
              name="Synchronization"
              choices={SYNC_CHOICES}
              value={copy.syncMode}
              disabled={locked}
              onChange={(syncMode) => settings.update({ syncMode })}
            />
            {copy.syncMode === 'Nothing' && <p className="text-xs text-warning">⚠ Sessions will only be stored locally</p>}
            {copy.syncMode === 'Metrics Only' && (
              <p className="text-xs text-info">🔒 Privacy mode: Transcripts stay local, only metrics synced</p>
            )}
          </Section>
        )}

        <Section title="Projects" className={dimmed}>
          <Choices
            name="Projects"
            choices={PROJECT_CHOICES}
            value={copy.projectSelection}
            disabled={locked}
            onChange={(projectSelection) => settings.update({ projectSelection })}
          />
          {copy.projectSelection === 'SELECTED' && (
            <div className="flex flex-col gap-2">
              <p className="flex items-center gap-2 text-sm font-medium">
                Available Projects
                {settings.projectsLoading && <span className="loading loading-spinner loading-xs" aria-hidden />}
              </p>
              <div className="max-h-48 overflow-y-auto rounded-box border border-base-300 p-2">
                {settings.projects.length === 0 ? (
                  <p className="p-2 text-sm text-base-content/60">
                    {settings.projectsLoading ? 'Scanning projects...' : 'No projects found'}
                  </p>
                ) : (
                  <ul className="grid grid-cols-1 gap-1 md:grid-cols-2">
                    {settings.projects.map((project) => {
                      const key = projectKey(agent.id, project);
                      const checked = copy.selectedProjects.includes(key);
                      const since = timeSince(project.lastModified, now);
                      return (
                        <li key={key}>
                          <label
                            className={`flex cursor-pointer items-center gap-2 rounded p-2 text-sm ${checked ? 'bg-primary/10' : 'hover:bg-base-200'}`}
                          >
                            <input
                              type="checkbox"
                              className="checkbox checkbox-primary checkbox-sm"
                              checked={checked}
                              disabled={locked}
                              onChange={(event) => toggleProject(key, event.target.checked)}
                            />
                            <span className="min-w-0 flex-1 truncate" title={project.name}>
                              {project.name}
                            </span>
                            <span className="shrink-0 text-xs text-base-content/60">{since ? `${since} ago` : 'Unknown'}</span>
                          </label>
                        </li>
                      );
                    })}
                  </ul>
                )}
              </div>
            </div>
          )}
        </Section>

        {copy.lastScanned && (
          <p className="text-sm text-base-content/70">Last scanned: {lastScanned ? `${lastScanned} ago` : 'Unknown'}</p>
        )}

        <Section title="Data Management" className={dimmed}>
          {progress && (
            <RescanProgressPanel
              phase={progress.phase}
              current={progress.current}
              total={progress.total}
              message={progress.message}
              note={unreadNote(progress.unread, progress.unwritten, progress.unwritten_reason)}
            />
          )}
          {failure && (
            <div role="alert" className="alert alert-error alert-soft items-start">
              <AlertTriangle className="h-5 w-5 shrink-0" aria-hidden />
              <div>
                <p className="font-semibold">Scan Failed</p>
                <p className="break-words text-sm">{failure}</p>
              </div>
            </div>
          )}
          <div className="grid grid-cols-1 gap-4 sm:grid-cols-2">
            <div className="flex flex-col gap-1">
              <button type="button" className="btn btn-primary" disabled={actionsOff} onClick={startRescan}>
                {rescanning ? (
                  <span className="loading loading-spinner loading-sm" aria-hidden />
                ) : (
                  <Search className="h-4 w-4" aria-hidden />
                )}
                {rescanning ? 'Scanning...' : 'Rescan'}
              </button>
              <p className="text-center text-xs text-base-content/60">Scan directory for new sessions</p>
            </div>
            <div className="flex flex-col gap-1">
              <button
                type="button"
                className="btn btn-outline btn-error"
                disabled={actionsOff}
                onClick={() => setClearConfirmOpen(true)}
              >
                <Trash2 className="h-4 w-4" aria-hidden />
                Clear & Rescan
              </button>
              <p className="text-center text-xs text-base-content/60">Delete all sessions, then rescan</p>
            </div>
          </div>
        </Section>

        {settings.busy && (
          <div className="flex justify-center">
            <span className="loading loading-spinner loading-md text-primary" aria-label="Saving" />
          </div>
        )}
      </div>

      <ConfirmDialog
        isOpen={sync !== null}
        title={sync?.title ?? ''}
        message={sync?.message ?? ''}
        variant="warning"
        confirmText="Enable"
        cancelText="Cancel"
        onConfirm={settings.confirmSyncMode}
        onCancel={settings.cancelSyncMode}
      />
      <ConfirmDialog
        isOpen={clearConfirmOpen}
        title={`Clear All ${agent.name} Sessions?`}
        message={clearConfirmMessage(agent.name)}
        variant="error"
        confirmText="Clear & Rescan"
        cancelText="Cancel"
        onConfirm={() => {
          setClearConfirmOpen(false);
          clearAndRescan();
        }}
        onCancel={() => setClearConfirmOpen(false)}
      />
    </div>
  );
}
