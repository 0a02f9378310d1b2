import { useEffect, useState } from 'react';
import { initializeDatabase } from '../lib/database';

export function useDatabaseReady(): { isReady: boolean; error: unknown } {
  const [state, setState] = useState<{ isReady: boolean; error: unknown }>({ isReady: false, error: null });
  useEffect(() => {
    let live = true;
    initializeDatabase().then(
      () => {
        if (!live) return;
        console.log('✓ Database ready');
        setState({ isReady: true, error: null });
      },
      // initializeDatabase has already written "Failed to initialize database:" with the error.
      (error: unknown) => live && setState({ isReady: false, error }),
    );
    return () => {
      live = false;
    };
  }, []);
  return state;
}
