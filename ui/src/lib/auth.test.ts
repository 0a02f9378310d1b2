import { describe, expect, it } from 'vitest';
import type { TessarokeConfig } from '../shell';
import { serverUrlProblem, userFromConfig } from './auth';

const empty: TessarokeConfig = {
  apiKey: null,
  serverUrl: null,
  username: null,
  name: null,
  avatarUrl: null,
  tenantId: null,
  tenantName: null,
};

describe('the signed-in user', () => {
  it.each<[string, Partial<TessarokeConfig>, ReturnType<typeof userFromConfig>]>([
    ['nothing configured', {}, null],
    ['a key but no user name', { apiKey: 'k' }, null],
    ['a user name but no key', { username: 'ada' }, null],
    ['an empty key', { apiKey: '', username: 'ada' }, null],
    [
      'no server: the local default',
      { apiKey: 'k', username: 'ada' },
      { username: 'ada', serverUrl: 'http://localhost:3000', tenantId: null, tenantName: null, name: null, avatarUrl: null },
    ],
    [
      'everything given',
      { apiKey: 'k', username: 'ada', serverUrl: 'https://s.test', name: 'Ada', tenantId: 't', tenantName: 'Team', avatarUrl: 'https://a.test/p.png' },
      { username: 'ada', serverUrl: 'https://s.test', tenantId: 't', tenantName: 'Team', name: 'Ada', avatarUrl: 'https://a.test/p.png' },
    ],
  ])('%s', (_name, config, expected) => expect(userFromConfig({ ...empty, ...config })).toEqual(expected));
});

describe('server addresses accepted for sign-in', () => {
  it.each<[string, boolean]>([
    ['https://app.example.com', true],
    ['  https://app.example.com  ', true],
    ['http://localhost:3000', true],
    ['http://127.0.0.1:8080/path', true],
    ['http://[::1]:3000', true],
    ['http://app.example.com', false],
    ['http://localhost.example.com', false],
    ['ftp://app.example.com', false],
    ['javascript:alert(1)', false],
    ['not a url', false],
    ['', false],
  ])('%s → %s', (url, accepted) => expect(serverUrlProblem(url) === null).toBe(accepted));
});
