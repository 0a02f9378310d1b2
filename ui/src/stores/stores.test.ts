import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({
  secrets: new Map<string, string>(),
  setSecret: vi.fn(),
  getSecret: vi.fn(),
  deleteSecret: vi.fn(),
  sessionUpdated: null as null | ((id: string) => void),
}));
vi.mock('../shell', () => ({
  setSecret: shell.setSecret,
  getSecret: shell.getSecret,
  deleteSecret: shell.deleteSecret,
  onSessionUpdated: vi.fn(async (handler: (id: string) => void) => {
    shell.sessionUpdated = handler;
    return async () => undefined;
  }),
}));

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  shell.secrets.clear();
  shell.setSecret.mockImplementation(async (name: string, value: string) => void shell.secrets.set(name, value));
  shell.getSecret.mockImplementation(async (name: string) => shell.secrets.get(name) ?? null);
  shell.deleteSecret.mockImplementation(async (name: string) => void shell.secrets.delete(name));
});
afterEach(() => vi.useRealTimers());

const CONFIG_KEY = 'tessaroke-config-storage';
const stored = (key: string) => JSON.parse(localStorage.getItem(key)!);

describe('toasts', () => {
  it('each leaves after its own duration; closing one early leaves the other', async () => {
    vi.useFakeTimers();
    const { useToastStore } = await import('./toastStore');
    const toasts = () => useToastStore.getState().toasts.map((t) => t.message);
    useToastStore.getState().info('first');
    vi.advanceTimersByTime(1000);
    useToastStore.getState().error('second');
    expect(toasts()).toEqual(['first', 'second']);
    vi.advanceTimersByTime(4000);
    expect(toasts()).toEqual(['second']);
    vi.advanceTimersByTime(1000);
    expect(toasts()).toEqual([]);

    useToastStore.getState().success('a');
    useToastStore.getState().warning('b', 10_000);
    useToastStore.getState().removeToast(useToastStore.getState().toasts[1]!.id);
    expect(toasts()).toEqual(['a']);
  });

  it('makes ids of the time and nine base-36 characters', async () => {
    const { useToastStore } = await import('./toastStore');
    useToastStore.getState().addToast('info', 'x');
    expect(useToastStore.getState().toasts[0]!.id).toMatch(/^toast-\d+-[0-9a-z]{9}$/);
  });
});

describe('settings store', () => {
  it('persists systemConfig alone, with version 0, and takes a stored one whole', async () => {
    localStorage.setItem(CONFIG_KEY, JSON.stringify({ state: { systemConfig: { coreMetricsDebounceSeconds: 25 } }, version: 0 }));
    const { useConfigStore } = await import('./configStore');
    // A stored systemConfig replaces the default one whole.
    expect(useConfigStore.getState().systemConfig).toEqual({ coreMetricsDebounceSeconds: 25 });
    useConfigStore.getState().updateSystemConfig({ aiProcessingDelayMinutes: 7 });
    useConfigStore.getState().setAiModel('gemini', 'gemini-2.5-pro');
    useConfigStore.getState().setAiModel('openai', 'gpt-4o');
    useConfigStore.getState().setPreferredAiProvider('openai');
    await useConfigStore.getState().setAiApiKey('claude', 'sk-ant-secret');
    expect(stored(CONFIG_KEY)).toEqual({
      state: {
        systemConfig: {
          coreMetricsDebounceSeconds: 25,
          aiProcessingDelayMinutes: 7,
          aiModels: { gemini: 'gemini-2.5-pro', openai: 'gpt-4o' },
          preferredAiProvider: 'openai',
        },
      },
      version: 0,
    });
    expect(localStorage.getItem(CONFIG_KEY)).not.toContain('sk-ant');
    expect(useConfigStore.getState().getAiModel('gemini')).toBe('gemini-2.5-pro');
    expect(useConfigStore.getState().getAiModel('claude')).toBeUndefined();
  });

  it('writes keys through to the secret store and holds them in memory', async () => {
    const { useConfigStore } = await import('./configStore');
    await useConfigStore.getState().setAiApiKey('gemini', 'AIza-key');
    expect(shell.secrets.get('gemini')).toBe('AIza-key');
    expect(useConfigStore.getState().aiApiKeys).toEqual({ gemini: 'AIza-key' });
    expect(await useConfigStore.getState().getAiApiKey('gemini')).toBe('AIza-key');
    await useConfigStore.getState().deleteAiApiKey('gemini');
    expect(shell.secrets.has('gemini')).toBe(false);
    expect(useConfigStore.getState().aiApiKeys).toEqual({});
    expect(await useConfigStore.getState().getAiApiKey('gemini')).toBeUndefined();
  });

  it('keeps a key out of memory when the secret store refuses it', async () => {
    shell.setSecret.mockRejectedValue('secret store unavailable');
    const { useConfigStore } = await import('./configStore');
    await expect(useConfigStore.getState().setAiApiKey('claude', 'k')).rejects.toBe('secret store unavailable');
    expect(useConfigStore.getState().aiApiKeys).toEqual({});
  });

  it('moves keys an earlier form stored into the secret store, once', async () => {
    localStorage.setItem(
      CONFIG_KEY,
      JSON.stringify({
        state: { aiApiKeys: { claude: 'sk-ant-old', openai: 'sk-old', bogus: 'x' }, systemConfig: { coreMetricsDebounceSeconds: 15, aiProcessingDelayMinutes: 3 } },
        version: 0,
      }),
    );
    const { useConfigStore, loadAiApiKeys } = await import('./configStore');
    expect(useConfigStore.getState().aiApiKeys).toEqual({});
    await loadAiApiKeys();
    expect(Object.fromEntries(shell.secrets)).toEqual({ claude: 'sk-ant-old', openai: 'sk-old' });
    expect(useConfigStore.getState().aiApiKeys).toEqual({ claude: 'sk-ant-old', openai: 'sk-old' });
    expect(stored(CONFIG_KEY)).toEqual({
      state: { systemConfig: { coreMetricsDebounceSeconds: 15, aiProcessingDelayMinutes: 3 } },
      version: 0,
    });
    expect(useConfigStore.getState().systemConfig.coreMetricsDebounceSeconds).toBe(15);
  });

  it('leaves the stored keys in place when the secret store cannot take them', async () => {
    const before = { state: { aiApiKeys: { claude: 'sk-ant-old' }, systemConfig: DEFAULTS }, version: 0 };
    localStorage.setItem(CONFIG_KEY, JSON.stringify(before));
    shell.setSecret.mockRejectedValue('secret store unavailable');
    shell.getSecret.mockRejectedValue('secret store unavailable');
    const { useConfigStore, loadAiApiKeys } = await import('./configStore');
    await loadAiApiKeys();
    expect(stored(CONFIG_KEY)).toEqual(before);
    // A later change of the settings still keeps them until they are moved.
    useConfigStore.getState().updateSystemConfig({ aiProcessingDelayMinutes: 20 });
    expect(stored(CONFIG_KEY).state.aiApiKeys).toEqual({ claude: 'sk-ant-old' });
    expect(useConfigStore.getState().aiApiKeys).toEqual({});
  });
});

const DEFAULTS = { coreMetricsDebounceSeconds: 10, aiProcessingDelayMinutes: 10 };

describe('onboarding store', () => {
  it('persists its three fields and resumes from them', async () => {
    localStorage.setItem(
      'tessaroke-onboarding-storage',
      JSON.stringify({ state: { isTourRunning: true, currentStepIndex: 4 }, version: 0 }),
    );
    const { useOnboardingStore } = await import('./onboardingStore');
    const pick = () => {
      const { hasCompletedTour, isTourRunning, currentStepIndex } = useOnboardingStore.getState();
      return { hasCompletedTour, isTourRunning, currentStepIndex };
    };
    expect(pick()).toEqual({ hasCompletedTour: false, isTourRunning: true, currentStepIndex: 4 });
    useOnboardingStore.getState().stopTour();
    expect(stored('tessaroke-onboarding-storage')).toEqual({
      state: { hasCompletedTour: false, isTourRunning: false, currentStepIndex: 4 },
      version: 0,
    });
    useOnboardingStore.getState().completeTour();
    expect(pick()).toEqual({ hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 });
    useOnboardingStore.getState().setStepIndex(9);
    useOnboardingStore.getState().resetTour();
    expect(pick()).toEqual({ hasCompletedTour: false, isTourRunning: true, currentStepIndex: 0 });
  });
});

describe('active sessions', () => {
  it('a session is live for two minutes after a change or after its end', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-01-01T12:00:00Z'));
    const { useActiveSessionsStore } = await import('./activeSessionsStore');
    const store = () => useActiveSessionsStore.getState();
    store().markSessionActive('a');
    expect(store().isSessionActive('a')).toBe(true);
    expect(store().isSessionActive('b', '2026-01-01T11:58:30Z')).toBe(true);
    expect(store().isSessionActive('b', '2026-01-01T11:58:00Z')).toBe(false);
    expect(store().isSessionActive('b', 'not a time')).toBe(false);
    expect(store().isSessionActive('b', null)).toBe(false);
    vi.advanceTimersByTime(120_000);
    expect(store().isSessionActive('a')).toBe(false);
    store().markSessionActive('c');
    store().cleanupInactiveSessions();
    expect(Object.keys(store().activeSessions)).toEqual(['c']);
    // The later of the change and the end counts; the time a badge goes out is exact.
    expect(store().activeUntil('c', '2026-01-01T12:03:00Z')).toBe(Date.parse('2026-01-01T12:05:00Z'));
    expect(store().activeUntil('c', '2025-12-31T00:00:00Z')).toBe(Date.parse('2026-01-01T12:04:00Z'));
    expect(store().activeUntil('b', 'not a time')).toBeNull();
  });

  it('a cleanup that finds nothing expired leaves the state as it was, so nothing renders again', async () => {
    vi.useFakeTimers();
    const { useActiveSessionsStore } = await import('./activeSessionsStore');
    const store = () => useActiveSessionsStore.getState();
    store().markSessionActive('a');
    const listener = vi.fn();
    const unsubscribe = useActiveSessionsStore.subscribe(listener);
    store().cleanupInactiveSessions();
    expect(listener).not.toHaveBeenCalled();
    vi.advanceTimersByTime(120_000);
    store().cleanupInactiveSessions();
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store().activeSessions).toEqual({});
    unsubscribe();
  });

  it('a rating made here does not mark its session live; a later transcript change does', async () => {
    vi.useFakeTimers();
    const { useActiveSessionsStore, useActiveSessionTracking, withoutActivity, OWN_WRITE_GRACE_MS } = await import(
      './activeSessionsStore'
    );
    renderHook(() => useActiveSessionTracking());
    await vi.advanceTimersByTimeAsync(0);
    const updated = (id: string) => act(() => shell.sessionUpdated!(id));
    const live = (id: string) => useActiveSessionsStore.getState().isSessionActive(id);
    // The back end's echo of the rating may come during the save or just after it.
    await withoutActivity('old', async () => updated('old'));
    updated('old');
    expect(live('old')).toBe(false);
    updated('other');
    expect(live('other')).toBe(true);
    vi.advanceTimersByTime(OWN_WRITE_GRACE_MS);
    updated('old');
    expect(live('old')).toBe(true);
  });
});
