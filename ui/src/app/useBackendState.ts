import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { type BackendState, onBackendState } from '../shell';

/**
 * The back end's state as the transport sees it. While it is away the document carries
 * `data-backend-lost`, which greys what claims to be live; when it answers again every query is
 * read anew, since events were missed meanwhile.
 */
export function useBackendState(): BackendState {
  const client = useQueryClient();
  const [state, setState] = useState<BackendState>('connected');
  useEffect(
    () =>
      onBackendState((next) => {
        setState(next);
        document.documentElement.toggleAttribute('data-backend-lost', next !== 'connected');
        if (next === 'connected') void client.invalidateQueries();
      }),
    [client],
  );
  return state;
}
