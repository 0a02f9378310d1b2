import { afterEach, describe, expect, it, vi } from 'vitest';
import { openInNewTab } from './opener';

describe('opening an address in a new tab', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, string, 'opens' | 'blocked' | 'refused']>([
    ['an https address', 'https://service.test/auth/desktop?state=abc', 'opens'],
    ['a plain http address', 'http://localhost:3000/auth/desktop', 'opens'],
    ['a pop-up the browser blocks', 'https://service.test/auth/desktop', 'blocked'],
    ['a script address', 'javascript:alert(1)', 'refused'],
    ['a file address', 'file:///etc/passwd', 'refused'],
  ])('%s', (_name, url, outcome) => {
    const tab = { opener: window as unknown } as Window;
    const open = vi.spyOn(window, 'open').mockImplementation(() => (outcome === 'blocked' ? null : tab));
    expect(openInNewTab(url)).toBe(outcome === 'opens');
    expect(open.mock.calls).toEqual(outcome === 'refused' ? [] : [[url, '_blank']]);
    // The new tab must not be able to reach back into the application's page.
    if (outcome === 'opens') expect(tab.opener).toBeNull();
  });
});
