import { afterEach, describe, expect, it, vi } from 'vitest';
import { type NativeMessage, installNative, loadShell, resetWindow } from '../test/fakes';
import type { ProviderConfig } from './records';

afterEach(resetWindow);

type Shell = Awaited<ReturnType<typeof loadShell>>;

/** A native back end that answers `result` to everything but listen, and records every message. */
async function backEnd(result: unknown = null) {
  const messages: NativeMessage[] = [];
  installNative((m) => {
    messages.push(m);
    return { ok: m.cmd === 'plugin:event|listen' ? 1 : result };
  });
  return { messages, shell: await loadShell() };
}

const config: ProviderConfig = {
  enabled: true,
  homeDirectory: '~/.codex',
  projectSelection: 'SELECTED',
  selectedProjects: ['a'],
  lastScanned: null,
  syncMode: 'Nothing',
};

describe('commands send their name and argument object', () => {
  const cases: [string, (s: Shell) => Promise<unknown>, string, Record<string, unknown>][] = [
    ['no arguments', (s) => s.loadConfig(), 'load_config_command', {}],
    ['one argument under its key', (s) => s.getSessionRating('s1'), 'get_session_rating', { sessionId: 's1' }],
    [
      'an argument object whole',
      (s) => s.saveProviderConfig({ providerId: 'codex', config }),
      'save_provider_config_command',
      { providerId: 'codex', config },
    ],
    [
      'an optional count left out',
      (s) => s.getProviderLogs({ provider: 'updater' }),
      'get_provider_logs',
      { provider: 'updater' },
    ],
    ['an optional count given', (s) => s.getActivityLogs(3), 'get_activity_logs_command', { limit: 3 }],
    [
      'times left out of the diff',
      (s) => s.getSessionGitDiff({ cwd: '/p', firstCommitHash: 'a', latestCommitHash: 'b', isActive: false }),
      'get_session_git_diff',
      { cwd: '/p', firstCommitHash: 'a', latestCommitHash: 'b', isActive: false },
    ],
    ['no statement parameters', (s) => s.executeSql('SELECT 1'), 'execute_sql', { sql: 'SELECT 1', params: [] }],
    ['sign-in', (s) => s.login('https://example.test'), 'login_command', { serverUrl: 'https://example.test' }],
    [
      'a migration dry run',
      (s) => s.migrateToCanonical({ provider: 'codex', dryRun: true }),
      'migrate_to_canonical_command',
      { provider: 'codex', dryRun: true },
    ],
    [
      'a SQL select',
      (s) => s.selectRows('sqlite:tessaroke.db', 'SELECT ?', [1]),
      'plugin:sql|select',
      { db: 'sqlite:tessaroke.db', query: 'SELECT ?', values: [1] },
    ],
    [
      'a SQL statement without values',
      (s) => s.executeStatement('sqlite:tessaroke.db', 'DELETE FROM t'),
      'plugin:sql|execute',
      { db: 'sqlite:tessaroke.db', query: 'DELETE FROM t', values: [] },
    ],
    ['closing every database', (s) => s.closeDatabase(), 'plugin:sql|close', {}],
    ['closing one database', (s) => s.closeDatabase('sqlite:a.db'), 'plugin:sql|close', { db: 'sqlite:a.db' }],
  ];

  it.each(cases)('%s', async (_name, call, cmd, args) => {
    const { messages, shell } = await backEnd();
    await call(shell);
    expect(messages).toEqual([{ cmd, args }]);
  });

  it('hands the reply through and turns null into nothing for commands that only act', async () => {
    const status = { is_running: true, pending_uploads: 2, processing_uploads: 1, failed_uploads: 0 };
    let { shell } = await backEnd(status);
    await expect(shell.watchers.codex.status()).resolves.toEqual(status);
    ({ shell } = await backEnd(null));
    await expect(shell.retryFailedUploads()).resolves.toBeUndefined();
  });

  it('passes a rejection on unchanged', async () => {
    installNative(() => ({ err: 'Item not found in database' }));
    const shell = await loadShell();
    await expect(shell.removeQueueItem('x')).rejects.toBe('Item not found in database');
  });
});

describe('watchers by provider id', () => {
  it.each([
    ['claude-code', 'claude'],
    ['github-copilot', 'copilot'],
    ['opencode', 'opencode'],
    ['codex', 'codex'],
    ['gemini-code', 'gemini'],
    ['cursor', 'cursor'],
  ] as const)('%s uses the %s commands', async (provider, name) => {
    const { messages, shell } = await backEnd();
    const watcher = shell.watchers[provider];
    await watcher.start(['p']);
    await watcher.stop();
    await watcher.status();
    expect(messages).toEqual([
      { cmd: `start_${name}_watcher`, args: { projects: ['p'] } },
      { cmd: `stop_${name}_watcher`, args: {} },
      { cmd: `get_${name}_watcher_status`, args: {} },
    ]);
  });
});

describe('events', () => {
  const cases: [string, (s: Shell, h: (p: unknown) => void) => Promise<() => Promise<void>>][] = [
    ['session-updated', (s, h) => s.onSessionUpdated(h)],
    ['session-completed', (s, h) => s.onSessionCompleted(h)],
    ['session-synced', (s, h) => s.onSessionSynced(h)],
    ['session-sync-failed', (s, h) => s.onSessionSyncFailed(h)],
    ['project-updated', (s, h) => s.onProjectUpdated(h)],
    ['config-changed', (s, h) => s.onConfigChanged(h)],
    ['rescan-progress', (s, h) => s.onRescanProgress(h)],
    ['navigate', (s, h) => s.onNavigate(h)],
  ];

  it.each(cases)('%s delivers its payload alone until unlistened', async (event, subscribe) => {
    const { messages, shell } = await backEnd();
    const handler = vi.fn();
    const unlisten = await subscribe(shell, handler);
    expect(messages[0]).toMatchObject({ cmd: 'plugin:event|listen', args: { event } });

    const dispatch = (name: string, payload: unknown) => window.__TESSAROKE__!.dispatch(name, payload);
    dispatch(event, { provider: 'codex' });
    await unlisten();
    dispatch(event, 'late');
    expect(handler.mock.calls).toEqual([[{ provider: 'codex' }]]);
  });
});
