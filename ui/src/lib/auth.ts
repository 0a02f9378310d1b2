// The signed-in account, read through the configuration command and shared by every screen.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { loadConfig, login, logout, onConfigChanged, onOpenUrl, openInNewTab, type TessarokeConfig } from '../shell';
import { useToastStore } from '../stores/toastStore';
import { errorText } from './errors';
import { useBackendEvent } from './events';

export const authKeys = { all: ['auth'] as const, config: ['auth', 'config'] as const };

export const DEFAULT_SERVER_URL = 'http://localhost:3000';

export interface AuthUser {
  username: string;
  serverUrl: string;
  tenantId: string | null;
  tenantName: string | null;
  name: string | null;
  avatarUrl: string | null;
}

/** Signed in only with both a key and a user name. */
export function userFromConfig(config: TessarokeConfig | undefined): AuthUser | null {
  if (!config?.apiKey || !config.username) return null;
  return {
    username: config.username,
    serverUrl: config.serverUrl || DEFAULT_SERVER_URL,
    tenantId: config.tenantId,
    tenantName: config.tenantName,
    name: config.name,
    avatarUrl: config.avatarUrl,
  };
}

/** The account as the configuration holds it now, for work that runs outside a screen; null when unreadable. */
export async function readSignedInUser(): Promise<AuthUser | null> {
  try {
    return userFromConfig(await loadConfig());
  } catch {
    return null;
  }
}

export const displayName = (user: AuthUser) => user.name || user.username;

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

/**
 * Why a server address is refused, or null: the API key comes back over it, so it must be https,
 * or plain http only to this machine.
 */
export function serverUrlProblem(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return 'The server address is not a valid URL';
  }
  if (url.protocol === 'https:') return null;
  if (url.protocol === 'http:' && (LOOPBACK_HOSTS.has(url.hostname) || url.hostname.startsWith('127.'))) return null;
  return 'The server address must use https (plain http only for localhost)';
}

const toastError = (message: string) => useToastStore.getState().error(message);

/**
 * The sign-in command, with the page opening the sign-in address itself when the back end asks
 * (browser mode without a desktop handler). `blocked` gets the address when the browser refused
 * the new tab, so it can be shown as a link.
 */
export async function signIn(serverUrl: string, blocked: (url: string) => void): Promise<void> {
  const stop = await onOpenUrl(({ url }) => {
    if (!openInNewTab(url)) blocked(url);
  });
  try {
    await login(serverUrl);
  } finally {
    await stop().catch((error: unknown) => console.error('Failed to stop the open-url listener:', error));
  }
}

export function useAuth() {
  const client = useQueryClient();
  const query = useQuery({ queryKey: authKeys.config, queryFn: loadConfig });

  useBackendEvent(
    onConfigChanged,
    () => void client.invalidateQueries({ queryKey: authKeys.config }),
    'Failed to set up config change listener:',
  );

  const refresh = () => client.invalidateQueries({ queryKey: authKeys.all, refetchType: 'all' });
  const [signInAddress, setSignInAddress] = useState<string | null>(null);
  const loginMutation = useMutation({
    mutationFn: (serverUrl: string) => signIn(serverUrl, setSignInAddress),
    onMutate: () => setSignInAddress(null),
    onSettled: () => setSignInAddress(null),
    onSuccess: refresh,
    // The browser shows only what reaches the callback: a server that cannot be reached, or an
    // attempt that ends before the browser opens, would otherwise just put the button back.
    onError: (error) => toastError(`Sign-in failed: ${errorText(error)}`),
  });
  const logoutMutation = useMutation({
    mutationFn: logout,
    onSuccess: refresh,
    // The button would otherwise seem to do nothing: the header keeps the user it still has.
    onError: (error) => toastError(`Sign-out failed: ${errorText(error)}`),
  });

  return {
    user: userFromConfig(query.data),
    // Only the first read: a refetch after a failed one must not put the frame back behind the spinner.
    isLoading: query.isLoading && query.errorUpdateCount === 0,
    login: (serverUrl: string) => {
      const problem = serverUrlProblem(serverUrl);
      if (problem) toastError(problem);
      else loginMutation.mutate(serverUrl.trim());
    },
    logout: () => logoutMutation.mutate(),
    isLoggingIn: loginMutation.isPending,
    /** The sign-in page's address while a sign-in waits and the browser refused to open it. */
    signInAddress,
  };
}
