import { afterEach, expect, it } from 'vitest';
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
