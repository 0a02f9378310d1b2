import { beforeEach, describe, expect, it, vi } from 'vitest';

const openUrl = vi.fn(async (_url: string) => {});
vi.mock('../shell', () => ({ openUrl: (url: string) => openUrl(url) }));

const { openExternal, repositoryLabel, repositoryWebAddress } = await import('./external');

describe('repositoryWebAddress', () => {
  it.each([
    ['https stays, .git dropped', 'https://github.com/owner/repo.git', 'https://github.com/owner/repo'],
    ['http stays', 'http://git.example.com/team/app', 'http://git.example.com/team/app'],
    ['token in an https remote is dropped', 'https://x-access-token:ghp_secret@github.com/owner/repo.git', 'https://github.com/owner/repo'],
    ['user name in an https remote is dropped', 'https://alice@gitlab.com/group/sub/proj', 'https://gitlab.com/group/sub/proj'],
    ['scp form opens over https', 'git@github.com:owner/repo.git', 'https://github.com/owner/repo'],
    ['scp form without a user', 'github.com:owner/repo', 'https://github.com/owner/repo'],
    ['ssh remote opens over https, port dropped', 'ssh://git@host.example.com:2222/owner/repo.git', 'https://host.example.com/owner/repo'],
    ['trailing slash', 'https://github.com/owner/repo/', 'https://github.com/owner/repo'],
    ['git protocol is text', 'git://example.com/repo.git', null],
    ['file path is text', '/home/me/repos/app.git', null],
    ['file address is text', 'file:///home/me/app', null],
    ['javascript is text', 'javascript:alert(1)', null],
    ['empty', '', null],
    ['missing', null, null],
  ])('%s', (_name, remote, expected) => expect(repositoryWebAddress(remote)).toBe(expected));
});

describe('repositoryLabel', () => {
  it.each([
    ['scheme and www dropped', 'https://www.example.com/owner/repo', 'example.com/owner/repo'],
    ['credentials never shown', 'https://user:token@github.com/o/r.git', 'github.com/o/r'],
    ['a non-web remote is shown without credentials', 'ftp://user:pw@host/x', 'ftp://host/x'],
    ['a local path is shown as it is', '/srv/git/app.git', '/srv/git/app.git'],
  ])('%s', (_name, remote, expected) => expect(repositoryLabel(remote)).toBe(expected));
});

describe('openExternal', () => {
  beforeEach(() => openUrl.mockClear());

  it.each(['https://example.com/a?b=1#c', 'http://localhost:3000/x', 'mailto:team@example.com'])(
    'opens %s unchanged',
    async (url) => {
      await openExternal(url);
      expect(openUrl).toHaveBeenCalledWith(url);
    },
  );

  it.each(['javascript:alert(1)', 'file:///etc/passwd', '/settings', 'data:text/html,x', 'tel:123'])(
    'refuses %s',
    async (url) => {
      await expect(openExternal(url)).rejects.toThrow('Refused to open address');
      expect(openUrl).not.toHaveBeenCalled();
    },
  );
});
