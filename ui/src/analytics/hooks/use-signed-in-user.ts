import { QueryClientContext } from '@tanstack/react-query';
import { useCallback, useContext, useMemo, useSyncExternalStore } from 'react';
import { authKeys, userFromConfig } from '../../lib/auth';
import type { TessarokeConfig } from '../../shell/records';
import type { SignedInUser } from '../ai/analysis';

const noSubscription = () => () => {};

/**
 * The signed-in user as the frame's account query holds it, without reading it again; null when
 * nobody is signed in or no query cache is around. The same object until the user changes, so
 * it can drive an effect.
 */
export function useSignedInUser(): SignedInUser | null {
  const client = useContext(QueryClientContext);
  const subscribe = useCallback(
    (notify: () => void) => (client ? client.getQueryCache().subscribe(notify) : noSubscription()),
    [client],
  );
  const key = useSyncExternalStore(subscribe, () => {
    const user = userFromConfig(client?.getQueryData<TessarokeConfig>(authKeys.config));
    return user ? JSON.stringify([user.username, user.name, user.tenantId]) : '';
  });
  return useMemo(() => {
    if (!key) return null;
    const [username, name, tenantId] = JSON.parse(key) as [string, string | null, string | null];
    return { username, name, tenantId };
  }, [key]);
}
