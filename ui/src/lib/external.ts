// stand-in: replaced at merge
import { openUrl } from '../shell';

export async function openExternal(url: string): Promise<void> {
  if (!/^(https?:|mailto:)/.test(url)) return;
  await openUrl(url);
}

export function repositoryWebAddress(remote: string): string | null {
  const url = remote.trim().replace(/\.git$/, '');
  return /^https?:\/\//.test(url) ? url : null;
}
