import { useEffect } from 'react';
import { onSessionDetected } from '../../shell/commands';

/**
 * Listens for "session-detected" while mounted. The back end records sessions itself and no
 * component emits this event, so a delivery has nothing to write.
 */
export function useSessionIngest(): void {
  useEffect(() => {
    let stop: (() => Promise<void>) | undefined;
    let live = true;
    onSessionDetected(() => undefined).then(
      (unlisten) => (live ? (stop = unlisten) : void unlisten()),
      (error: unknown) => console.error('Failed to listen for detected sessions:', error),
    );
    return () => {
      live = false;
      void stop?.();
    };
  }, []);
}
