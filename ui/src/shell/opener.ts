// Addresses handed to the desktop's default handler: mail, telephone, http and https only
// (the back end refuses the rest). Links that open a new browsing context go the same way,
// never into a new web view. In browser mode the user already has a browser: the address opens
// in a new tab of it, which also works where the desktop has no handler or is another machine.
import { inBrowser, invoke } from './core';

const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/;

export async function openUrl(url: string): Promise<void> {
  if (inBrowser()) {
    // Before any await: the browser lets a page open a tab only within the user's click.
    if (!EXTERNAL.test(url)) throw 'Not allowed to open this address';
    window.open(url, '_blank', 'noopener,noreferrer');
    return;
  }
  await invoke<null>('plugin:shell|open', { path: url });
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
  // A browser tab opens such links in a new tab itself.
  if (inBrowser()) return () => {};
  const onClick = (event: MouseEvent) => {
    const link = newContextLink(event.target);
    if (!link || event.defaultPrevented) return;
    event.preventDefault();
    openUrl(link.href).catch((error: unknown) => console.error('Failed to open link:', error));
  };
  doc.addEventListener('click', onClick);
  return () => doc.removeEventListener('click', onClick);
}
