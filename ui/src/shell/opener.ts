// Addresses handed to the desktop's default handler: mail, telephone, http and https only
// (the back end refuses the rest). Links that open a new browsing context go the same way,
// never into a new web view. In browser mode, where the desktop may have no handler at all,
// the address then opens in a new tab of the user's own browser.
import { inBrowser, invoke } from './core';

const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/;
const REFUSED = 'Not allowed to open this address';

export async function openUrl(url: string): Promise<void> {
  try {
    await invoke<null>('plugin:shell|open', { path: url });
  } catch (error) {
    const refused = typeof error === 'string' && error.startsWith(REFUSED);
    if (!inBrowser() || refused || !EXTERNAL.test(url)) throw error;
    // Still within the click that asked for it: a local command answers well inside the
    // browser's window for opening a tab.
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}

/**
 * Opens a web address in a new tab of this browser; false when the browser refused (a blocked
 * pop-up). The opener link is cut before the page loads, so the new tab cannot reach back here.
 */
export function openInNewTab(url: string): boolean {
  if (!/^https?:\/\//.test(url)) return false;
  const tab = window.open(url, '_blank');
  if (!tab) return false;
  tab.opener = null;
  return true;
}

function newContextLink(target: EventTarget | null): HTMLAnchorElement | null {
  const link = target instanceof Element ? target.closest('a') : null;
  return link && link.target === '_blank' && EXTERNAL.test(link.href) ? link : null;
}

/**
 * Sends clicks on target="_blank" links to the system's handler. The native window also
 * catches the new-window request itself; this makes browser mode behave the same.
 * Returns the function that removes the handler.
 */
export function routeNewWindowLinks(doc: Document): () => void {
  const onClick = (event: MouseEvent) => {
    const link = newContextLink(event.target);
    if (!link || event.defaultPrevented) return;
    event.preventDefault();
    openUrl(link.href).catch((error: unknown) => console.error('Failed to open link:', error));
  };
  doc.addEventListener('click', onClick);
  return () => doc.removeEventListener('click', onClick);
}
