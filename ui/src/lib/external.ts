// The one opener of outside addresses, over the shell's open: the app's own window never
// navigates away, and only web and mail addresses leave it.
import { FOLDER_NEEDS_WINDOW, inBrowser, openFolderInOs, openUrl } from '../shell';
import { useToastStore } from '../stores/toastStore';

const OPENABLE = /^(?:https?:\/\/|mailto:)/i;

/** Hands `url`, unchanged, to the system's handler; rejects any other kind of address. */
export async function openExternal(url: string): Promise<void> {
  if (!OPENABLE.test(url.trim())) throw new Error(`Refused to open address: ${url}`);
  await openUrl(url.trim());
}

/**
 * Shows a folder in the desktop's file manager. From a browser tab that the desktop could not
 * serve, the user is told plainly that this needs the desktop window instead of nothing at all.
 */
export function openFolder(path: string): void {
  openFolderInOs(path).catch((error: unknown) => {
    console.error('Failed to open folder:', error);
    if (inBrowser()) useToastStore.getState().info(FOLDER_NEEDS_WINDOW);
  });
}

const HOST = /^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$/i;
// owner/repo and deeper groups; nothing a browser would read as script or query.
const REPO_PATH = /^[\w.~-]+(?:\/[\w.~-]+)*$/;

function webAddress(host: string, path: string): string | null {
  const clean = path.replace(/^\/+/, '').replace(/\/+$/, '').replace(/\.git$/i, '');
  if (!HOST.test(host) || !REPO_PATH.test(clean)) return null;
  return `https://${host}/${clean}`;
}

/**
 * The page of a repository remote in a browser, or null when it has none. A user name or token in
 * the remote is dropped; scp-form and ssh remotes open over https.
 */
export function repositoryWebAddress(remote: string | null | undefined): string | null {
  const text = (remote ?? '').trim();
  if (!text) return null;
  if (/^(?:https?|ssh):\/\//i.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    if (url.protocol === 'ssh:') return webAddress(url.hostname, url.pathname);
    const path = url.pathname.replace(/\/+$/, '').replace(/\.git$/i, '');
    return `${url.protocol}//${url.host}${path}${url.search}`;
  }
  // scp form: [user@]host:owner/repo.git
  const scp = /^(?:[^@\s/:]+@)?([^@\s/:]+):(?!\/\/)(.+)$/.exec(text);
  return scp ? webAddress(scp[1]!, scp[2]!) : null;
}

/** What a page shows of a remote: its web address without scheme and "www.", else the remote without credentials. */
export function repositoryLabel(remote: string): string {
  const web = repositoryWebAddress(remote);
  if (web) return web.replace(/^https?:\/\//i, '').replace(/^www\./i, '');
  return remote.trim().replace(/^([a-z][a-z0-9+.-]*:\/\/)[^/@]*@/i, '$1');
}
