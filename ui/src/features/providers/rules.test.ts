import { describe, expect, it } from 'vitest';
import type { ProjectInfo, ProviderConfig, SyncMode } from '../../shell';
import {
  applyChange,
  canStart,
  choicesDisabled,
  dataActionsDisabled,
  defaultCopy,
  hiddenFolderTip,
  needsSyncConfirmation,
  projectKey,
  shownHome,
  startList,
  timeSince,
  watcherHint,
  type FolderState,
} from './rules';

const copy = (change: Partial<ProviderConfig> = {}): ProviderConfig => ({ ...defaultCopy('~/.claude'), enabled: true, ...change });
const project = (name: string, path = `/work/${name}`): ProjectInfo => ({ name, path, lastModified: '2026-01-01T00:00:00Z' });

describe('watching', () => {
  it.each<[string, Partial<ProviderConfig>, FolderState, boolean, string]>([
    ['all projects, folder there', {}, true, true, ''],
    ['off', { enabled: false }, true, false, 'Enable the provider to start file watching'],
    ['folder missing', {}, false, false, 'Cannot start watcher - directory does not exist'],
    ['folder not answered yet', {}, undefined, false, 'Configure your projects above to start watching'],
    ['selection empty', { projectSelection: 'SELECTED' }, true, false, 'Select at least one project to watch'],
    ['selection made', { projectSelection: 'SELECTED', selectedProjects: ['app'] }, true, true, ''],
    ['off wins over a missing folder', { enabled: false }, false, false, 'Enable the provider to start file watching'],
  ])('%s', (_name, change, folder, startable, hint) => {
    expect(canStart({ copy: copy(change), folder })).toBe(startable);
    if (!startable) expect(watcherHint({ copy: copy(change), folder })).toBe(hint);
  });

  it.each<[string, 'claude-code' | 'gemini-code', Partial<ProviderConfig>, string[]]>([
    ['all: every listed name', 'claude-code', {}, ['app', 'lib']],
    ['all, Gemini: every listed folder', 'gemini-code', {}, ['/work/app', '/work/lib']],
    ['selected: the selection, listed or not', 'claude-code', { projectSelection: 'SELECTED', selectedProjects: ['gone'] }, ['gone']],
  ])('start list, %s', (_name, id, change, expected) =>
    expect(startList(id, copy(change), [project('app'), project('lib')])).toEqual(expected),
  );

  it.each([
    ['gemini-code', '/work/app'],
    ['claude-code', 'app'],
    ['cursor', 'app'],
  ] as const)('%s keys a project by %s', (id, expected) => expect(projectKey(id, project('app'))).toBe(expected));
});

describe('locks', () => {
  it.each<[string, boolean, Partial<ProviderConfig>, FolderState, boolean]>([
    ['on, folder there', false, {}, true, false],
    ['not answered yet', false, {}, undefined, false],
    ['busy', true, {}, true, true],
    ['off', false, { enabled: false }, true, true],
    ['folder missing', false, {}, false, true],
  ])('choices: %s', (_name, busy, change, folder, locked) =>
    expect(choicesDisabled({ busy, copy: copy(change), folder })).toBe(locked),
  );

  it.each<[string, boolean, Partial<ProviderConfig>, FolderState, boolean]>([
    ['ready', false, {}, true, false],
    ['not answered yet', false, {}, undefined, false],
    ['while rescanning', true, {}, true, true],
    ['off', false, { enabled: false }, true, true],
    // A clear on a missing folder would delete every session and find none again.
    ['folder missing', false, {}, false, true],
  ])('rescan and clear: %s', (_name, rescanning, change, folder, disabled) =>
    expect(dataActionsDisabled({ rescanning, copy: copy(change), folder })).toBe(disabled),
  );
});

describe('changes', () => {
  it.each<[SyncMode, SyncMode, boolean]>([
    ['Nothing', 'Metrics Only', true],
    ['Nothing', 'Transcript and Metrics', true],
    ['Nothing', 'Nothing', false],
    ['Metrics Only', 'Transcript and Metrics', false],
    ['Transcript and Metrics', 'Metrics Only', false],
    ['Metrics Only', 'Nothing', false],
  ])('%s to %s asks first: %s', (from, to, asks) => expect(needsSyncConfirmation(from, to)).toBe(asks));

  it('a change without a sync mode never asks', () => expect(needsSyncConfirmation('Nothing', undefined)).toBe(false));

  it.each<[string, Partial<ProviderConfig>, Partial<ProviderConfig>]>([
    ['a folder is laid over', { homeDirectory: '/data/claude' }, { homeDirectory: '/data/claude' }],
    ['an emptied folder is the default', { homeDirectory: '' }, { homeDirectory: '~/.claude' }],
    ['other fields stay', { syncMode: 'Metrics Only' }, { syncMode: 'Metrics Only', homeDirectory: '/h' }],
  ])('%s', (_name, change, expected) =>
    expect(applyChange(copy({ homeDirectory: '/h' }), change, '~/.claude')).toEqual(copy({ homeDirectory: '/h', ...expected })),
  );
});

describe('timeSince', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  const before = (ms: number) => new Date(now - ms).toISOString();
  const MIN = 60_000;
  const HOUR = 60 * MIN;
  const DAY = 24 * HOUR;
  it.each<[string, string, string | null]>([
    ['moments', before(10_000), 'less than a minute'],
    ['one minute', before(61_000), '1 minute'],
    ['minutes', before(5 * MIN), '5 minutes'],
    ['an hour', before(HOUR), 'about 1 hour'],
    ['hours', before(5 * HOUR), 'about 5 hours'],
    ['a day', before(DAY + HOUR), '1 day'],
    ['days', before(3 * DAY), '3 days'],
    ['a month', before(35 * DAY), 'about 1 month'],
    ['months', before(100 * DAY), '3 months'],
    ['a year', before(370 * DAY), 'about 1 year'],
    ['over', before(365 * DAY + 150 * DAY), 'over 1 year'],
    ['almost', before(2 * 365 * DAY - 20 * DAY), 'almost 2 years'],
    ['the future counts as now', before(-HOUR), 'less than a minute'],
    ['not a date', 'yesterday-ish', null],
    ['empty', '', null],
  ])('%s', (_name, then, expected) => expect(timeSince(then, now)).toBe(expected));
});

describe('hiddenFolderTip', () => {
  const tip = 'Tip: Press Ctrl+H in the folder picker to show hidden folders';
  it.each([
    ['~/.claude', `${tip} like .claude`],
    ['~/.codex', `${tip} like .codex`],
    ['~/.gemini', `${tip} like .gemini`],
    ['~/.local/share/opencode', `${tip} like .local`],
    ['%LOCALAPPDATA%/opencode', tip],
    ['C:\\Users\\ann\\.cursor', `${tip} like .cursor`],
    ['/data/./x', tip],
  ])('%s', (home, expected) => expect(hiddenFolderTip(home)).toBe(expected));
});

describe('shownHome', () => {
  const rule = "Cursor's own rule for its configuration folder";
  it.each([
    // The default text stands for the tool's own place: the folder read is shown, and why.
    ['default text, back end reads elsewhere', '~/.cursor', '/h/.config/cursor', { folder: '/h/.config/cursor', why: rule }],
    ['default text, not answered yet', '~/.cursor', undefined, { folder: '~/.cursor', why: null }],
    // A folder the user set is what is read: shown as typed.
    ['a folder of the user', '/data/cursor', '/data/cursor', { folder: '/data/cursor', why: null }],
    ['an emptied field keeps its placeholder', '', '/h/.config/cursor', { folder: '', why: null }],
  ])('%s', (_name, text, read, expected) => expect(shownHome(text, '~/.cursor', read, rule)).toEqual(expected));

  it('a provider without a back-end folder shows its text', () =>
    expect(shownHome('~/.claude', '~/.claude', undefined, undefined)).toEqual({ folder: '~/.claude', why: null }));
});
