import { describe, expect, it } from 'vitest';
import { isFullWidth, isNavItemActive, isRoutePath, type NavItem } from './navigation';
import { retryDelay } from './queryClient';
import { tourMove } from './tourMoves';

const sessions: NavItem = { kind: 'main', path: '/sessions' };
const dashboard: NavItem = { kind: 'main', path: '/' };
const settings: NavItem = { kind: 'system', path: '/settings' };
const codex: NavItem = { kind: 'provider', providerId: 'codex' };
const cursor: NavItem = { kind: 'provider', providerId: 'cursor' };

describe('sidebar active rules', () => {
  it.each<[string, NavItem, string, string, boolean]>([
    ['all sessions without a filter', sessions, '/sessions', '', true],
    ['all sessions is not active under a provider filter', sessions, '/sessions', '?provider=codex', false],
    ['the provider filter picks its provider', codex, '/sessions', '?provider=codex', true],
    ['another provider stays inactive', cursor, '/sessions', '?provider=codex', false],
    ['a further parameter: the provider is not active', codex, '/sessions', '?provider=codex&project=x', false],
    ['a further parameter: all sessions is not active either', sessions, '/sessions', '?provider=codex&project=x', false],
    ['the provider page', cursor, '/provider/cursor', '', true],
    ['a session detail highlights no main item', sessions, '/sessions/abc', '', false],
    ['a session detail highlights no provider', codex, '/sessions/abc', '?provider=codex', false],
    ['the dashboard only on its own path', dashboard, '/settings', '', false],
    ['dashboard', dashboard, '/', '', true],
    ['settings', settings, '/settings', '', true],
  ])('%s', (_name, item, pathname, search, expected) =>
    expect(isNavItemActive(item, pathname, search)).toBe(expected),
  );
});

describe('content width', () => {
  it.each([
    ['/logs', '', true],
    ['/provider/claude-code', '?showLogs=true', true],
    ['/provider/claude-code', '', false],
    ['/settings', '?showLogs=true', false],
  ])('%s%s full width: %s', (pathname, search, expected) => expect(isFullWidth(pathname, search)).toBe(expected));
});

describe('query retry delays', () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [5, 30_000],
    [10, 30_000],
  ])('attempt %i waits %i ms', (attempt, ms) => expect(retryDelay(attempt)).toBe(ms));
});

describe('tour moves', () => {
  it.each<[number, 'next' | 'back', string | undefined, number]>([
    [0, 'next', undefined, 1],
    [2, 'next', '/provider/claude-code', 3],
    [7, 'next', '/sessions', 8],
    [9, 'next', '/upload-queue', 10],
    [11, 'next', '/settings', 12],
    [12, 'next', '/', 13],
    [13, 'next', undefined, 14],
    [3, 'back', '/', 2],
    [8, 'back', '/provider/claude-code', 7],
    [10, 'back', '/sessions', 9],
    [11, 'back', '/upload-queue', 10],
    [12, 'back', '/upload-queue', 11],
    [13, 'back', '/settings', 12],
    [5, 'back', undefined, 4],
  ])('from %i %s opens %s, then step %i', (index, direction, path, next) =>
    expect(tourMove(index, direction)).toEqual(path === undefined ? { next } : { path, next }),
  );
});

describe('navigation requests', () => {
  it.each<[unknown, boolean]>([
    ['/settings', true],
    ['/sessions?provider=codex', true],
    ['//evil.example/x', false],
    ['/\\evil.example', false],
    ['https://evil.example/', false],
    ['settings', false],
    ['', false],
    [null, false],
    [42, false],
  ])('%j is followed: %s', (payload, followed) => expect(isRoutePath(payload)).toBe(followed));
});
