import { afterEach, describe, expect, it, vi } from 'vitest';
import { BACKEND_DOWN, TOKEN_NEEDED } from './browser';
import { installBrowser, installNative, jsonResponse, loadShell, resetWindow } from '../test/fakes';

afterEach(resetWindow);

describe('transport selection', () => {
  it('uses the native message handler when the window has one', async () => {
    const postMessage = installNative(() => ({ ok: '0.1.45' }));
    const fetch = installBrowser('?token=t', () => jsonResponse(200, 'wrong'));
    const shell = await loadShell();
    await expect(shell.getVersion()).resolves.toBe('0.1.45');
    expect(postMessage).toHaveBeenCalledOnce();
    expect(fetch).not.toHaveBeenCalled();
  });

  it('falls back to HTTP without a native handler', async () => {
    const fetch = installBrowser('?token=t', () => jsonResponse(200, '0.1.45'));
    const shell = await loadShell();
    await expect(shell.getVersion()).resolves.toBe('0.1.45');
    expect(fetch).toHaveBeenCalledOnce();
  });

  it('installs the global event dispatcher on import', async () => {
    await loadShell();
    expect(typeof window.__TESSAROKE__?.dispatch).toBe('function');
  });
});

describe('native replies', () => {
  it.each([
    ['an object', { ok: { rows: [1, 2] } }, { rows: [1, 2] }],
    ['null', { ok: null }, null],
    ['false', { ok: false }, false],
  ])('unwraps ok holding %s', async (_name, reply, expected) => {
    installNative(() => reply);
    const shell = await loadShell();
    await expect(shell.invoke('x')).resolves.toEqual(expected);
  });

  it('posts the command with its arguments, {} when there are none', async () => {
    const postMessage = installNative(() => ({ ok: null }));
    const shell = await loadShell();
    await shell.invoke('check_directory_exists', { path: '~' });
    await shell.invoke('load_config_command');
    expect(postMessage.mock.calls.map(([m]) => m)).toEqual([
      { cmd: 'check_directory_exists', args: { path: '~' } },
      { cmd: 'load_config_command', args: {} },
    ]);
  });
});

describe('browser requests', () => {
  it('posts JSON to /ipc/<encoded key> with the token header', async () => {
    const fetch = installBrowser('?token=abc123', () => jsonResponse(200, true));
    const shell = await loadShell();
    await shell.invoke('plugin:app|version');
    await shell.invoke('check_directory_exists', { path: '~/a b' });
    expect(fetch.mock.calls).toEqual([
      [
        '/ipc/plugin%3Aapp%7Cversion',
        {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Tessaroke-Token': 'abc123' },
          body: '{}',
        },
      ],
      [
        '/ipc/check_directory_exists',
        expect.objectContaining({ body: JSON.stringify({ path: '~/a b' }) }),
      ],
    ]);
  });

  it('keeps the token for pages opened later without it in the URL', async () => {
    installBrowser('?token=first', () => jsonResponse(200, null));
    await (await loadShell()).invoke('a');
    expect(window.sessionStorage.getItem('tessaroke-token')).toBe('first');

    const fetch = installBrowser('', () => jsonResponse(200, null));
    await (await loadShell()).invoke('b');
    expect(fetch.mock.calls[0]![1].headers).toMatchObject({ 'X-Tessaroke-Token': 'first' });
  });
});

describe('errors reach the caller unchanged', () => {
  const cases: [string, () => void, unknown][] = [
    ['native err string', () => installNative(() => ({ err: 'Command nope not found' })), 'Command nope not found'],
    ['native err object', () => installNative(() => ({ err: { code: 3 } })), { code: 3 }],
    ['native malformed reply', () => installNative(() => 'what'), 'Command cmd failed: malformed reply'],
    [
      'native handler rejects',
      () => installNative(() => Promise.reject(new Error('gone'))),
      'Command cmd failed: gone',
    ],
    [
      'browser 400 JSON string',
      () => installBrowser('?token=t', () => jsonResponse(400, 'Command plugin:window|close not allowed by ACL')),
      'Command plugin:window|close not allowed by ACL',
    ],
    ['browser 400 plain text', () => installBrowser('?token=t', () => new Response('bad', { status: 400 })), 'bad'],
    [
      'browser 401: how to open the page with its token',
      () => installBrowser('', () => new Response('', { status: 401, statusText: 'Unauthorized' })),
      TOKEN_NEEDED,
    ],
    ['browser 500', () => installBrowser('?token=t', () => new Response('', { status: 500 })), 'Command cmd failed: HTTP 500'],
    [
      'browser 200 not JSON',
      () => installBrowser('?token=t', () => new Response('<html>', { status: 200 })),
      'Command cmd failed: malformed reply',
    ],
  ];

  it.each(cases)('%s', async (_name, install, expected) => {
    install();
    const shell = await loadShell();
    await expect(shell.invoke('cmd')).rejects.toEqual(expected);
  });

  it('a back end that answers nothing reads as not running', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    installBrowser('?token=t', () => {
      throw new TypeError('Failed to fetch');
    });
    const shell = await loadShell();
    await expect(shell.invoke('cmd')).rejects.toBe(BACKEND_DOWN);
  });
});

describe('opening outside addresses', () => {
  const cases: [string, () => void, string, boolean][] = [
    ['browser mode, no desktop handler: a new tab', () => installBrowser('?token=t', () => jsonResponse(400, 'No application is set to open https addresses')), 'https://example.com/docs', true],
    ['browser mode, desktop handler opened it: no tab', () => installBrowser('?token=t', () => jsonResponse(200, null)), 'https://example.com/docs', false],
    ['browser mode, refused address: no tab', () => installBrowser('?token=t', () => jsonResponse(400, 'Not allowed to open this address')), 'javascript:alert(1)', false],
    ['native window, no desktop handler: no tab', () => installNative(() => ({ err: 'No application is set to open https addresses' })), 'https://example.com/docs', false],
  ];

  it.each(cases)('%s', async (_name, install, url, tab) => {
    install();
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const shell = await loadShell();
    const opened = shell.openUrl(url);
    if (tab) await opened;
    else await opened.catch(() => undefined);
    expect(open.mock.calls).toEqual(tab ? [[url, '_blank', 'noopener,noreferrer']] : []);
    open.mockRestore();
  });
});
