// Which sidebar item a location highlights, and how wide the content area draws the screen.

export type NavItem = { kind: 'main' | 'system'; path: string } | { kind: 'provider'; providerId: string };

export function isNavItemActive(item: NavItem, pathname: string, search: string): boolean {
  if (item.kind === 'provider') {
    return (
      (pathname === '/sessions' && search === `?provider=${item.providerId}`) ||
      pathname === `/provider/${item.providerId}`
    );
  }
  if (item.path === '/sessions') return pathname === '/sessions' && !search.includes('provider=');
  return pathname === item.path;
}

/** The logs and a provider page showing its logs use the whole width. */
export function isFullWidth(pathname: string, search: string): boolean {
  return pathname === '/logs' || (pathname.startsWith('/provider/') && search.includes('showLogs=true'));
}

/** Only a path of this page: anything else ("//host", a full address, no text) is refused. */
export const isRoutePath = (payload: unknown): payload is string =>
  typeof payload === 'string' && payload.startsWith('/') && !payload.startsWith('//') && !payload.includes('\\');
