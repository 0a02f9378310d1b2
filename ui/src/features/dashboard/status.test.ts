import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ProviderConfig } from '../../shell';
import { projectsText } from './OverviewPage';
import { iconSize, statusLook } from './ProviderStatusIcon';
import { deriveProviderStatus, totalDurationDisplay } from './status';

const config = (changes: Partial<ProviderConfig> = {}): ProviderConfig => ({
  enabled: true,
  homeDirectory: '~/.claude',
  projectSelection: 'ALL',
  selectedProjects: [],
  lastScanned: null,
  syncMode: 'Nothing',
  ...changes,
});

afterEach(() => vi.restoreAllMocks());

describe('deriveProviderStatus', () => {
  it.each<[string, ProviderConfig | undefined, boolean | undefined, string]>([
    ['a missing folder wins over everything', config({ syncMode: 'Transcript and Metrics' }), false, 'not-installed'],
    ['a missing folder before the configuration has loaded', undefined, false, 'not-installed'],
    ['no configuration yet', undefined, undefined, 'disabled'],
    ['switched off', config({ enabled: false, syncMode: 'Metrics Only' }), true, 'disabled'],
    ['local only', config(), true, 'local-only'],
    ['metrics only', config({ syncMode: 'Metrics Only' }), true, 'metrics-only'],
    ['full sync', config({ syncMode: 'Transcript and Metrics' }), true, 'full-sync'],
    ['an unchecked folder is not a missing one', config(), undefined, 'local-only'],
  ])('%s', (_name, cfg, folder, expected) => expect(deriveProviderStatus(cfg, folder)).toBe(expected));

  it.each(['Everything', 'constructor', ''])('an unknown sync mode %j is disabled, with a warning', (mode) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(deriveProviderStatus(config({ syncMode: mode as ProviderConfig['syncMode'] }), true)).toBe('disabled');
    expect(warn).toHaveBeenCalledExactlyOnceWith(`Invalid syncMode: ${mode}. Defaulting to disabled.`);
  });
});

describe('total duration', () => {
  it.each([
    ['59 seconds', 59_000, { value: 0, unit: 'minutes' }],
    ['59 minutes', 59 * 60_000, { value: 59, unit: 'minutes' }],
    ['90 minutes', 90 * 60_000, { value: 1, unit: 'hours', subValue: 30, subUnit: 'min' }],
    ['exactly one hour keeps its zero minutes', 3_600_000, { value: 1, unit: 'hours', subValue: 0, subUnit: 'min' }],
    ['25 hours', 25 * 3_600_000, { value: 1, unit: 'days', subValue: 1, subUnit: 'hrs' }],
    ['units stay plural', 49 * 3_600_000, { value: 2, unit: 'days', subValue: 1, subUnit: 'hrs' }],
  ])('%s', (_name, ms, expected) => expect(totalDurationDisplay(ms)).toEqual(expected));
});

describe('status icon', () => {
  it.each([
    [8, 12],
    [12, 12],
    [20, 20],
    [48, 48],
    [60, 48],
  ])('size %i draws at %i px', (size, px) => expect(iconSize(size)).toBe(px));

  it.each([
    ['not-installed', 'Provider is not installed', 'Not Installed - Provider directory not found'],
    ['disabled', 'Provider is disabled', 'Disabled - Provider is turned off'],
    ['local-only', 'Provider is processing locally only', 'Local Only - Sessions stored locally, no cloud sync'],
    ['metrics-only', 'Provider is collecting metrics only', 'Metrics Only - Only metrics synced, transcripts stay local'],
    ['full-sync', 'Provider has full synchronization enabled', 'Full Sync - Complete session data synced to cloud'],
    ['toString', 'Provider status', 'Unknown status'],
  ])('%s reads %j with the tooltip %j', (status, label, tooltip) =>
    expect(statusLook(status)).toMatchObject({ label, tooltip }));
});

describe('overview projects line', () => {
  it.each<[ProviderConfig['projectSelection'], string[], string]>([
    ['ALL', ['a'], 'All projects'],
    ['SELECTED', ['a', 'b'], '2 selected'],
    ['SELECTED', [], '0 selected'],
  ])('%s of %j', (projectSelection, selectedProjects, expected) =>
    expect(projectsText({ projectSelection, selectedProjects })).toBe(expected));
});
