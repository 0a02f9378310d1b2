// stand-in: replaced at merge
import { openUrl } from '../shell';

export async function openExternal(url: string): Promise<void> {
  if (/^(https?:|mailto:)/i.test(url)) await openUrl(url);
}

export function repositoryWebAddress(remote: string): string | null {
  return /^https?:\/\//.test(remote) ? remote : null;
}
