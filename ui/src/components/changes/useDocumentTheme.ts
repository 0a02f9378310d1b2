import { useSyncExternalStore } from 'react';

const read = () => document.documentElement.getAttribute('data-theme');

function subscribe(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  return () => observer.disconnect();
}

/** Dark when the document's theme says so, or says nothing. */
export function useDarkDocument(): boolean {
  const theme = useSyncExternalStore(subscribe, read);
  return theme === null || theme.includes('dark');
}
