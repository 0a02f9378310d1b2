import { useCallback, useState } from 'react';
import type { MessageOrder } from './types';

export const ORDER_KEY = 'sessionMessageOrder';
export const SHOW_META_KEY = 'transcript-show-meta';
export const SHOW_THINKING_KEY = 'transcript-show-thinking';

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch (error) {
    console.warn('Failed to keep a transcript setting:', error);
  }
}

function useStored<T>(key: string, decode: (stored: string | null) => T, encode: (value: T) => string) {
  const [value, setValue] = useState(() => decode(read(key)));
  const set = useCallback(
    (next: T) => {
      setValue(next);
      write(key, encode(next));
    },
    [key, encode],
  );
  return [value, set] as const;
}

const asText = (value: string) => value;
const asFlag = (value: boolean) => String(value);

export function useTranscriptSettings() {
  const [order, setOrder] = useStored<MessageOrder>(
    ORDER_KEY,
    (s) => (s === 'newest-first' ? 'newest-first' : 'oldest-first'),
    asText,
  );
  const [showMeta, setShowMeta] = useStored(SHOW_META_KEY, (s) => s === 'true', asFlag);
  // Thinking shows unless it was turned off.
  const [showThinking, setShowThinking] = useStored(SHOW_THINKING_KEY, (s) => s !== 'false', asFlag);
  return { order, setOrder, showMeta, setShowMeta, showThinking, setShowThinking };
}
