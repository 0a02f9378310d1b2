import { useEffect, useState } from 'react';

/**
 * Loads a vendor's model list while a key is stored, again whenever the key changes. A failure is
 * written to the console and leaves the list empty, so the fixed options show.
 */
export function useModelList<Model>(key: string | undefined, load: (key: string) => Promise<Model[]>, vendor: string) {
  const [state, setState] = useState<{ models: Model[]; loading: boolean }>({ models: [], loading: false });
  useEffect(() => {
    if (!key) {
      setState({ models: [], loading: false });
      return;
    }
    let live = true;
    setState({ models: [], loading: true });
    load(key).then(
      (models) => live && setState({ models, loading: false }),
      (error: unknown) => {
        // The message only: a vendor's error object may carry the request, key and all.
        console.error(`Failed to fetch ${vendor} models:`, error instanceof Error ? error.message : String(error));
        if (live) setState({ models: [], loading: false });
      },
    );
    return () => {
      live = false;
    };
  }, [key, load, vendor]);
  return state;
}
