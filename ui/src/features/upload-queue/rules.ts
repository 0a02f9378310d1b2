import type { UploadItem } from '../../shell';

export const MAX_UPLOAD_ATTEMPTS = 3;

export interface Badge {
  tone: 'error' | 'warning' | 'info';
  text: string;
}

/** The first that applies: a failure, a scheduled retry, waiting; a failed item without an error gets none. */
export function queueItemBadge(item: Pick<UploadItem, 'last_error' | 'next_retry_at' | 'retry_count'>, isPending: boolean): Badge | null {
  if (item.last_error) return { tone: 'error', text: `Failed (${item.retry_count}/${MAX_UPLOAD_ATTEMPTS})` };
  if (isPending && item.next_retry_at) return { tone: 'warning', text: 'Retrying...' };
  if (isPending) return { tone: 'info', text: 'Pending' };
  return null;
}

/** The session id part of a transcript name, enough to tell rows apart. */
export const shortFileName = (fileName: string) => fileName.replace('.jsonl', '').slice(0, 8);
