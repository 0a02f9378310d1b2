import { afterEach, describe, expect, it } from 'vitest';
import { type NativeMessage, installNative, loadShell, resetWindow } from '../test/fakes';

afterEach(resetWindow);

type Shell = Awaited<ReturnType<typeof loadShell>>;

const cases: [string, (s: Shell) => Promise<unknown>, NativeMessage][] = [
  ['getVersion', (s) => s.getVersion(), { cmd: 'plugin:app|version', args: {} }],
  ['getName', (s) => s.getName(), { cmd: 'plugin:app|name', args: {} }],
  ['getIdentifier', (s) => s.getIdentifier(), { cmd: 'plugin:app|identifier', args: {} }],
  ['setTheme dark', (s) => s.setTheme('dark'), { cmd: 'plugin:window|set_theme', args: { label: 'main', value: 'dark' } }],
  ['setTheme null', (s) => s.setTheme(null), { cmd: 'plugin:window|set_theme', args: { label: 'main', value: null } }],
  ['getTheme', (s) => s.getTheme(), { cmd: 'plugin:window|theme', args: { label: 'main' } }],
  ['emit', (s) => s.emit('e2e-ping', { n: 1 }), { cmd: 'plugin:event|emit', args: { event: 'e2e-ping', payload: { n: 1 } } }],
  [
    'emitTo',
    (s) => s.emitTo('main', 'navigate', '/logs'),
    {
      cmd: 'plugin:event|emit_to',
      args: { target: { kind: 'WebviewWindow', label: 'main' }, event: 'navigate', payload: '/logs' },
    },
  ],
  ['open folder', (s) => s.open({ directory: true, defaultPath: '/home/u' }), { cmd: 'plugin:dialog|open', args: { options: { directory: true, defaultPath: '/home/u' } } }],
  ['save', (s) => s.save(), { cmd: 'plugin:dialog|save', args: { options: {} } }],
  ['confirm', (s) => s.confirm('Sure?', { kind: 'warning' }), { cmd: 'plugin:dialog|confirm', args: { message: 'Sure?', kind: 'warning' } }],
  ['openUrl', (s) => s.openUrl('https://example.com/x'), { cmd: 'plugin:shell|open', args: { path: 'https://example.com/x' } }],
  ['getSecret', (s) => s.getSecret('claude'), { cmd: 'plugin:secrets|get', args: { name: 'claude' } }],
  ['setSecret', (s) => s.setSecret('openai', 'k'), { cmd: 'plugin:secrets|set', args: { name: 'openai', value: 'k' } }],
  ['setSecret empty clears', (s) => s.setSecret('gemini', ''), { cmd: 'plugin:secrets|delete', args: { name: 'gemini' } }],
  ['deleteSecret', (s) => s.deleteSecret('claude'), { cmd: 'plugin:secrets|delete', args: { name: 'claude' } }],
];

it.each(cases)('%s sends its command', async (_name, call, expected) => {
  const messages: NativeMessage[] = [];
  installNative((m) => {
    messages.push(m);
    return { ok: null };
  });
  await call(await loadShell());
  expect(messages).toEqual([expected]);
});

describe('links that open a new browsing context', () => {
  it.each([
    ['https link with target _blank', 'https://docs.example.com/a', '_blank', ['https://docs.example.com/a']],
    ['mailto link with target _blank', 'mailto:help@example.com', '_blank', ['mailto:help@example.com']],
    ['same-window link', 'https://docs.example.com/a', '', []],
    ['other scheme with target _blank', 'ftp://example.com/f', '_blank', []],
  ])('%s', async (_name, href, target, opened) => {
    const messages: NativeMessage[] = [];
    installNative((m) => {
      messages.push(m);
      return { ok: null };
    });
    const shell = await loadShell();
    const remove = shell.routeNewWindowLinks(document);
    const link = document.createElement('a');
    link.href = href;
    link.target = target;
    link.innerHTML = '<span>label</span>';
    document.body.append(link);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.querySelector('span')!.dispatchEvent(click);
    remove();
    link.remove();
    await Promise.resolve();
    expect(messages.map((m) => m.args.path)).toEqual(opened);
    expect(click.defaultPrevented).toBe(opened.length > 0);
  });
});

describe('a desktop without a secret store', () => {
  const NO_KEYRING = "no keyring is running (for example GNOME Keyring or KeePassXC's Secret Service); start one and try again";

  it('is asked once a page, however many keys are read at once, until a key is saved', async () => {
    const messages: NativeMessage[] = [];
    let storeRuns = false;
    installNative((m) => {
      messages.push(m);
      if (m.cmd === 'plugin:secrets|set') storeRuns = true;
      if (m.cmd === 'plugin:secrets|get') return storeRuns ? { ok: 'k' } : { err: NO_KEYRING };
      return { ok: null };
    });
    const shell = await loadShell();
    const reads = await Promise.allSettled([shell.getSecret('claude'), shell.getSecret('gemini'), shell.getSecret('openai')]);
    await expect(shell.getSecret('claude')).rejects.toBe(NO_KEYRING);
    expect(reads.map((r) => r.status)).toEqual(['rejected', 'rejected', 'rejected']);
    expect(messages.filter((m) => m.cmd === 'plugin:secrets|get')).toHaveLength(1);

    await shell.setSecret('openai', 'k');
    await expect(shell.getSecret('openai')).resolves.toBe('k');
    expect(messages.filter((m) => m.cmd === 'plugin:secrets|get')).toHaveLength(2);
  });

  it('another failure is not remembered', async () => {
    const messages: NativeMessage[] = [];
    installNative((m) => {
      messages.push(m);
      return { err: 'the store is locked' };
    });
    const shell = await loadShell();
    await expect(shell.getSecret('claude')).rejects.toBe('the store is locked');
    await expect(shell.getSecret('claude')).rejects.toBe('the store is locked');
    expect(messages).toHaveLength(2);
  });
});
