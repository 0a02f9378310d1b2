import { afterEach, describe, expect, it } from 'vitest';
import { DATE_FILTER_KEY, readDateFilter } from './storage';

afterEach(() => localStorage.clear());

describe('stored date filter', () => {
  it.each<[string, string | null, unknown]>([
    ['nothing stored', null, { option: 'all' }],
    ['a range', '{"option":"range","range":{"from":"2026-01-01","to":"2026-01-02"}}', { option: 'range', range: { from: '2026-01-01', to: '2026-01-02' } }],
    ['truncated JSON', '{"option":"to', { option: 'all' }],
    ['an unknown option', '{"option":"forever"}', { option: 'all' }],
    ['not an object', '"today"', { option: 'all' }],
  ])('%s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(DATE_FILTER_KEY, stored);
    expect(readDateFilter()).toEqual(expected);
  });
});
