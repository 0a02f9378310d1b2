// The provider page's editable copy of one provider's settings and every change to it. Each change
// applies at once (there is no save button); a typed home folder is saved when typing pauses. The
// back end makes the watcher follow each save (on, off, a new folder or selection), so the page
// starts and stops it only through "Resume Watching" and "Pause Watching".
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import type { ProviderConfig, SyncMode } from '../../shell';
import type { ProviderCatalogEntry } from './catalog';
import {
  useProviderConfig,
  useProviderFolders,
  useProviderProjects,
  useSaveProviderConfig,
  useStartWatcher,
  useStopWatcher,
  useWatcherStatus,
} from './hooks';
import { providerKeys } from './keys';
import {
  applyChange,
  canStart as canStartWith,
  copyFromConfig,
  defaultCopy,
  needsSyncConfirmation,
  startList as startListOf,
  shownHome,
  type FolderState,
} from './rules';

/** Long enough to cover the gap between keystrokes, short enough to feel saved at once. */
export const TYPING_PAUSE_MS = 600;

type UploadingMode = Exclude<SyncMode, 'Nothing'>;

export function useProviderSettings(agent: ProviderCatalogEntry) {
  const client = useQueryClient();
  const config = useProviderConfig(agent.id);
  const save = useSaveProviderConfig();
  const status = useWatcherStatus(agent.id);
  const start = useStartWatcher(agent.id);
  const stop = useStopWatcher(agent.id);

  const [copy, setCopy] = useState<ProviderConfig>(() => defaultCopy(agent.defaultHomeDirectory));
  // The field's own text: emptying it shows the default as placeholder instead of refilling it.
  const [homeText, setHomeText] = useState(agent.defaultHomeDirectory);
  // While typing, the folder checks keep asking about the folder from before the first keystroke.
  const [typedFrom, setTypedFrom] = useState<string | null>(null);
  const [pendingSyncMode, setPendingSyncMode] = useState<UploadingMode | null>(null);

  const latest = useRef(copy);
  latest.current = copy;
  const typingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const homeFolder = copy.homeDirectory || agent.defaultHomeDirectory;
  const checkedFolder = typedFrom ?? homeFolder;
  // The folders as the back end reads them for this text (Cursor's follow its environment).
  const folders = useProviderFolders(agent, checkedFolder);
  const folder: FolderState = folders.home;
  const sessionsFolder: FolderState = folders.sessions;
  // The field and the hint name the folder actually read.
  const shownField = shownHome(homeText, agent.defaultHomeDirectory, folders.read, agent.folderRule);
  const shownChecked = shownHome(checkedFolder, agent.defaultHomeDirectory, folders.read, agent.folderRule);
  const projects = useProviderProjects(agent.id, copy.enabled ? checkedFolder : '');
  const projectList = projects.data ?? [];
  const running = status.data?.is_running ?? false;
  const startList = startListOf(agent.id, copy, projectList);
  // A watcher started before its projects are known would follow none of them.
  const canStart = canStartWith({ copy, folder }) && !projects.isLoading;

  // The loaded settings replace the copy, except while typed text waits for its save: the
  // read-back of an earlier save must not undo keystrokes made since.
  useEffect(() => {
    if (!config.data || typingTimer.current) return;
    const loaded = copyFromConfig(config.data, agent.defaultHomeDirectory);
    setCopy(loaded);
    setHomeText(loaded.homeDirectory);
  }, [config.data, agent.defaultHomeDirectory]);

  function commit(next: ProviderConfig) {
    if (!next.enabled) return;
    save.mutate({ providerId: agent.id, config: next });
  }

  function cancelTyping() {
    if (typingTimer.current) clearTimeout(typingTimer.current);
    typingTimer.current = null;
    setTypedFrom(null);
  }

  function update(change: Partial<ProviderConfig>) {
    const current = latest.current;
    if (needsSyncConfirmation(current.syncMode, change.syncMode)) {
      setPendingSyncMode(change.syncMode);
      return;
    }
    if (change.projectSelection === 'SELECTED' && current.projectSelection !== 'SELECTED') {
      void client.invalidateQueries({ queryKey: providerKeys.projects(agent.id, checkedFolder) });
    }
    apply(change);
  }

  function apply(change: Partial<ProviderConfig>) {
    cancelTyping();
    const next = applyChange(latest.current, change, agent.defaultHomeDirectory);
    latest.current = next;
    setCopy(next);
    if ('homeDirectory' in change) setHomeText(next.homeDirectory);
    commit(next);
  }

  function typeHome(text: string) {
    setHomeText(text);
    const next = applyChange(latest.current, { homeDirectory: text }, agent.defaultHomeDirectory);
    latest.current = next;
    setCopy(next);
    if (!typingTimer.current) setTypedFrom(checkedFolder);
    else clearTimeout(typingTimer.current);
    typingTimer.current = setTimeout(() => {
      typingTimer.current = null;
      setTypedFrom(null);
      commit(latest.current);
    }, TYPING_PAUSE_MS);
  }

  // Leaving the page with typed text still waiting saves it rather than dropping it.
  const flush = useRef(() => {});
  flush.current = () => {
    if (!typingTimer.current) return;
    clearTimeout(typingTimer.current);
    typingTimer.current = null;
    commit(latest.current);
  };
  useEffect(() => () => flush.current(), []);

  function setEnabled(enabled: boolean) {
    cancelTyping();
    const next = applyChange(latest.current, { enabled }, agent.defaultHomeDirectory);
    latest.current = next;
    setCopy(next);
    setHomeText(next.homeDirectory);
    save.mutate({ providerId: agent.id, config: next });
  }

  return {
    copy,
    homeText,
    homeShown: shownField.folder,
    homeWhy: shownField.why,
    missingFolder: shownChecked.folder,
    homeFolder,
    checkedFolder,
    folder,
    sessionsFolder,
    // Until the settings are read, a change would be made to the defaults and saved over them.
    busy: config.isPending || save.isPending,
    loading: config.isLoading && !config.data,
    running,
    // Known to be off, and nothing is about to change that: a start or a save may turn it on.
    stopped: status.data !== undefined && !running && !start.isPending && !save.isPending,
    canStart,
    projects: projectList,
    projectsLoading: projects.isFetching,
    watcherBusy: start.isPending || stop.isPending,
    starting: start.isPending,
    stopping: stop.isPending,
    pendingSyncMode,
    update,
    typeHome,
    setEnabled,
    resume: () => start.mutate(startList),
    pause: () => stop.mutate(),
    confirmSyncMode: () => {
      const mode = pendingSyncMode;
      setPendingSyncMode(null);
      if (mode) apply({ syncMode: mode });
    },
    cancelSyncMode: () => setPendingSyncMode(null),
  };
}
