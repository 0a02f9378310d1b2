// The queue as the back end holds it, polled while the page is shown. Every change marks the
// whole "upload-queue" family stale, so counts and rows are read again at once.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { errorText } from '../../lib/errors';
import { clearFailedUploads, getUploadQueueItems, getUploadQueueStatus, removeQueueItem, retryFailedUploads, retrySingleUpload } from '../../shell';
import { useToastStore } from '../../stores/toastStore';
import { uploadQueueKeys } from './keys';

const POLL_MS = 3_000;

export const useUploadQueueItems = () =>
  useQuery({ queryKey: uploadQueueKeys.items, queryFn: getUploadQueueItems, refetchInterval: POLL_MS });

export const useUploadQueueStatus = () =>
  useQuery({ queryKey: uploadQueueKeys.status, queryFn: getUploadQueueStatus, refetchInterval: POLL_MS });

function useQueueChange<Args>(change: (args: Args) => Promise<void>, failure: string) {
  const client = useQueryClient();
  return useMutation({
    // Only the argument: the cache's own context is no business of the command.
    mutationFn: (args: Args) => change(args),
    onSuccess: () => client.invalidateQueries({ queryKey: uploadQueueKeys.all }),
    // The button comes back; the next poll shows what the back end really holds.
    onError: (error) => useToastStore.getState().error(`${failure}: ${errorText(error)}`),
  });
}

export const useRetryUpload = () => useQueueChange(retrySingleUpload, 'Failed to retry the upload');
export const useRemoveQueueItem = () => useQueueChange(removeQueueItem, 'Failed to remove the item');
export const useRetryFailedUploads = () => useQueueChange(retryFailedUploads, 'Failed to retry the failed uploads');
export const useClearFailedUploads = () => useQueueChange(clearFailedUploads, 'Failed to clear the failed uploads');
