// The provider page's editable copy of one provider's settings and every change to it. Each change
// applies at once (there is no save button); a typed home folder is saved when typing pauses.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import type { ProviderConfig, SyncMode } from '../../shell';
import type { ProviderCatalogEntry } from './catalog';
import {
  useDirectoryExists,
  useProviderConfig,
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
  hasWatcherControls,
  needsSyncConfirmation,
  startList as startListOf,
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
  const controls = hasWatcherControls(agent.id);

  const [copy, setCopy] = useState<ProviderConfig>(() => defaultCopy(agent.defaultHomeDirectory));
  // The field's own text: emptying it shows the default as placeholder instead of refilling it.
  const [homeText, setHomeText] = useState(agent.defaultHomeDirectory);
  // While typing, the folder checks keep asking about the folder from before the first keystroke.
  const [typedFrom, setTypedFrom] = useState<string | null>(null);
  const [pendingSyncMode, setPendingSyncMode] = useState<UploadingMode | null>(null);
  // Switching on starts watching as soon as the folder and the project list have answered.
  const [startWhenReady, setStartWhenReady] = useState(false);

  const latest = useRef(copy);
  latest.current = copy;
  const typingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const homeFolder = copy.homeDirectory || agent.defaultHomeDirectory;
  const checkedFolder = typedFrom ?? homeFolder;
  const folder: FolderState = useDirectoryExists(checkedFolder).data;
  const projects = useProviderProjects(agent.id, copy.enabled ? checkedFolder : '');
  const projectList = projects.data ?? [];
  const running = status.data?.is_running ?? false;
  const startList = startListOf(copy, projectList);
  const canStart = canStartWith({ copy, folder, controls });

  const facts = useRef({ running, projectList });
  facts.current = { running, projectList };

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
    save.mutate(
      { providerId: agent.id, config: next },
      {
        // After the save, so the watcher reads the settings just written.
        onSuccess: () => {
          const { running: isRunning, projectList: listed } = facts.current;
          const list = startListOf(next, listed);
          if (controls && !isRunning && list.length > 0) start.mutate(list);
        },
      },
    );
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

  async function setEnabled(enabled: boolean) {
    cancelTyping();
    const next = applyChange(latest.current, { enabled }, agent.defaultHomeDirectory);
    latest.current = next;
    setStartWhenReady(false);
    // Gemini too: off means its sessions stop being recorded, whoever started the watcher.
    if (!enabled && facts.current.running) await stop.mutateAsync().catch(() => {});
    setCopy(next);
    setHomeText(next.homeDirectory);
    save.mutate({ providerId: agent.id, config: next }, { onSuccess: () => enabled && controls && setStartWhenReady(true) });
  }

  useEffect(() => {
    if (!startWhenReady) return;
    if (!copy.enabled || running || folder === false) {
      setStartWhenReady(false);
      return;
    }
    const waiting = folder === undefined || (copy.projectSelection === 'ALL' && !projects.isFetched);
    if (waiting) return;
    setStartWhenReady(false);
    // A start never goes out with an empty list, as for any other change of the settings.
    if (canStart && startList.length > 0) start.mutate(startList);
  }, [startWhenReady, copy, running, folder, projects.isFetched, canStart, startList, start]);

  return {
    copy,
    homeText,
    homeFolder,
    checkedFolder,
    folder,
    busy: (config.isLoading && !config.data) || save.isPending,
    loading: config.isLoading && !config.data,
    controls,
    running,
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
