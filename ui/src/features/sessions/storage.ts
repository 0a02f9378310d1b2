// The sessions page's own choices in local storage, under its fixed keys.
import type { DateFilterValue } from '../../components/sessions/types';
import { DATE_FILTER_OPTIONS } from '../../components/sessions/DateFilter';

export const PROVIDER_FILTER_KEY = 'sessions.providerFilter';
export const DATE_FILTER_KEY = 'sessions.dateFilter';
export const ACTIVE_FILTER_KEY = 'sessions.activeFilter';

/** Navigation state that opens the list on every provider instead of the stored filter. */
export const ALL_PROVIDERS_STATE = { allProviders: true } as const;

export const asksAllProviders = (state: unknown): boolean =>
  typeof state === 'object' && state !== null && (state as { allProviders?: unknown }).allProviders === true;

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The stored date filter; anything unreadable falls back to "all" rather than breaking the page. */
export function readDateFilter(): DateFilterValue {
  try {
    const value = JSON.parse(readStored(DATE_FILTER_KEY) ?? 'null') as DateFilterValue | null;
    if (value && DATE_FILTER_OPTIONS.some(([option]) => option === value.option)) return value;
  } catch {
    // A hand-edited or truncated value.
  }
  return { option: 'all' };
}

export function storeFilters({ provider, dateFilter, activeOnly }: { provider: string; dateFilter: DateFilterValue; activeOnly: boolean }) {
  try {
    localStorage.setItem(PROVIDER_FILTER_KEY, provider);
    localStorage.setItem(DATE_FILTER_KEY, JSON.stringify(dateFilter));
    localStorage.setItem(ACTIVE_FILTER_KEY, String(activeOnly));
  } catch (error) {
    console.warn('Failed to store the session filters:', error);
  }
}
