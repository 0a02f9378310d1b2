// Arriving at "#sync-mode" (a session that cannot upload sends the user here) draws the eye to
// the sync choices for a moment, then drops the hash so a reload does not do it again.
import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';

export const SYNC_MODE_HASH = '#sync-mode';
const SCROLL_AFTER_MS = 100;
export const HIGHLIGHT_MS = 3_000;

export function useSyncModeHighlight(): boolean {
  const { hash, pathname, search } = useLocation();
  const navigate = useNavigate();
  const latestNavigate = useRef(navigate);
  latestNavigate.current = navigate;
  const [highlight, setHighlight] = useState(false);

  useEffect(() => {
    if (hash !== SYNC_MODE_HASH) return;
    setHighlight(true);
    const scroll = setTimeout(
      () => document.getElementById('sync-mode')?.scrollIntoView({ behavior: 'smooth', block: 'center' }),
      SCROLL_AFTER_MS,
    );
    const end = setTimeout(() => {
      setHighlight(false);
      latestNavigate.current(`${pathname}${search}`, { replace: true });
    }, HIGHLIGHT_MS);
    return () => {
      clearTimeout(scroll);
      clearTimeout(end);
      setHighlight(false);
    };
  }, [hash, pathname, search]);

  return highlight;
}
