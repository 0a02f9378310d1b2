// Addresses handed to the desktop's default handler: mail, telephone, http and https only
// (the back end refuses the rest). Links that open a new browsing context go the same way,
// never into a new web view or browser tab.
import { invoke } from './core';

export async function openUrl(url: string): Promise<void> {
  await invoke<null>('plugin:shell|open', { path: url });
}

const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/;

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
