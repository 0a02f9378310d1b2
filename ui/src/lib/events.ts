import { useEffect, useRef } from 'react';
import type { UnlistenFn } from '../shell';

type Subscribe<Payload> = (handler: (payload: Payload) => void) => Promise<UnlistenFn>;

/**
 * Listens to a back-end event while the component is mounted (and again when `key` changes).
 * A listener that arrives after unmount is removed at once; a failure is written with `failure`.
 */
export function useBackendEvent<Payload>(
  subscribe: Subscribe<Payload>,
  handler: (payload: Payload) => void,
  failure: string,
  key: unknown = null,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let live = true;
    let unlisten: UnlistenFn | null = null;
    subscribe((payload) => live && latest.current(payload)).then(
      (stop) => {
        if (live) unlisten = stop;
        else void stop();
      },
      (error: unknown) => console.error(failure, error),
    );
    return () => {
      live = false;
      void unlisten?.();
    };
  }, [subscribe, failure, key]);
}
