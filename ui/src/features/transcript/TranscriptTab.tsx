import { ArrowUp, Settings } from 'lucide-react';
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { lazyScript, ScriptBoundary } from '../../components/ScriptBoundary';
import { bannerText, filterItems } from './filter';
import { type Flash, TranscriptList, type TranscriptListHandle } from './TranscriptList';
import type { Timeline } from './types';
import { useTranscriptSettings } from './use-transcript-settings';
import './transcript.css';

// The chart library is big: it loads with the chart, not with the page.
const TokenChart = lazyScript(() => import('./TokenChart').then((m) => m.TokenChart));

const SHOW_TOP_FROM = 300;
// The flash: a ring with a highlight that changes strength at these times, gone at the end.
const FLASH_STEPS_MS = [150, 300, 450];
const FLASH_END_MS = 2_000;

function SettingsPanel({
  showMeta,
  showThinking,
  onMeta,
  onThinking,
  onClose,
}: {
  showMeta: boolean;
  showThinking: boolean;
  onMeta: (on: boolean) => void;
  onThinking: (on: boolean) => void;
  onClose: () => void;
}) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (panel.current && !panel.current.contains(event.target as Node)) onClose();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [onClose]);
  const option = (label: string, help: string, on: boolean, set: (on: boolean) => void) => (
    <label className="flex cursor-pointer items-start gap-3">
      <input type="checkbox" className="checkbox checkbox-sm checkbox-primary mt-0.5" checked={on} onChange={(e) => set(e.target.checked)} />
      <span>
        <span className="block text-sm font-medium">{label}</span>
        <span className="text-base-content/60 block text-xs">{help}</span>
      </span>
    </label>
  );
  return (
    <div ref={panel} className="card bg-base-100 border-base-300 absolute top-full right-0 z-20 mt-2 w-80 border shadow-lg">
      <div className="card-body gap-3 p-4">
        <h3 className="font-semibold">Timeline Settings</h3>
        {option(
          'Show meta messages',
          'Internal system messages that provide context but are not part of the main conversation.',
          showMeta,
          onMeta,
        )}
        {option(
          'Show thinking blocks',
          'AI reasoning and thought process blocks that explain how responses were formed.',
          showThinking,
          onThinking,
        )}
      </div>
    </div>
  );
}

function useScrolledDown(): [boolean, () => void] {
  const [down, setDown] = useState(false);
  useEffect(() => {
    const main = document.querySelector('main');
    const check = () => setDown((main?.scrollTop ?? 0) > SHOW_TOP_FROM || window.scrollY > SHOW_TOP_FROM);
    main?.addEventListener('scroll', check, { passive: true });
    window.addEventListener('scroll', check, { passive: true });
    return () => {
      main?.removeEventListener('scroll', check);
      window.removeEventListener('scroll', check);
    };
  }, []);
  const toTop = useCallback(() => {
    document.querySelector('main')?.scrollTo({ top: 0, behavior: 'smooth' });
    window.scrollTo({ top: 0, behavior: 'smooth' });
  }, []);
  return [down, toTop];
}

function useFlash(): [Flash | null, (id: string) => void] {
  const [flash, setFlash] = useState<Flash | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const clear = () => {
    timers.current.forEach(clearTimeout);
    timers.current = [];
  };
  useEffect(() => clear, []);
  const start = useCallback((id: string) => {
    clear();
    setFlash({ id, strength: 'strong' });
    FLASH_STEPS_MS.forEach((at, i) =>
      timers.current.push(setTimeout(() => setFlash({ id, strength: i % 2 === 0 ? 'light' : 'strong' }), at)),
    );
    timers.current.push(setTimeout(() => setFlash(null), FLASH_END_MS));
  }, []);
  return [flash, start];
}

export interface TranscriptTabProps {
  timeline: Timeline | null;
  /** Only the first lines are laid out yet: the rest and the chart follow. */
  partial?: boolean;
  loading: boolean;
  error: string | null;
}

/** The viewer's Transcript tab: bar, settings, banner, token chart and the list. */
export function TranscriptTab({ timeline, partial = false, loading, error }: TranscriptTabProps) {
  const { order, setOrder, showMeta, setShowMeta, showThinking, setShowThinking } = useTranscriptSettings();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const list = useRef<TranscriptListHandle>(null);
  const [flash, startFlash] = useFlash();
  const [scrolledDown, toTop] = useScrolledDown();
  // The chart's script is fetched while the transcript is read, not once its summary is made.
  useEffect(() => TokenChart.preload(), []);

  const items = useMemo(() => timeline?.items ?? [], [timeline]);
  // While the rest is read, the chart is drawn from the summary of the whole, once it is made.
  const summary = partial ? (timeline?.summary ?? null) : null;
  const filtered = useMemo(
    () => filterItems(items, showMeta, showThinking, order === 'newest-first'),
    [items, showMeta, showThinking, order],
  );
  const banner = bannerText(filtered, showMeta, showThinking);
  const onMessageClick = useCallback(
    (id: string) => {
      if (list.current?.scrollToMessage(id)) startFlash(id);
    },
    [startFlash],
  );

  let body;
  if (loading) body = <span className="loading loading-spinner loading-lg text-primary mx-auto my-12 block" />;
  else if (error) body = <div role="alert" className="alert alert-error">Failed to load session content: {error}</div>;
  else
    body = (
      <>
        {partial && (
          <div role="status" className="text-base-content/60 flex items-center gap-2 text-sm">
            <span className="loading loading-spinner loading-xs" /> Reading the rest of the session…
          </div>
        )}
        {(!partial || summary) && (
          <ScriptBoundary compact>
            <Suspense fallback={null}>
              <TokenChart items={items} summary={summary} onMessageClick={onMessageClick} />
            </Suspense>
          </ScriptBoundary>
        )}
        <TranscriptList ref={list} items={filtered.kept} order={order} flash={flash} />
      </>
    );

  const newest = order === 'newest-first';
  return (
    <div className="space-y-4">
      <div className="relative flex items-center justify-end gap-2">
        <button
          type="button"
          className={`btn btn-sm ${newest ? 'btn-primary' : 'btn-ghost'}`}
          onClick={() => setOrder(newest ? 'oldest-first' : 'newest-first')}
        >
          {newest ? 'Newest First' : 'Oldest First'}
        </button>
        <button type="button" className="btn btn-sm btn-ghost" onClick={() => setSettingsOpen(!settingsOpen)}>
          <Settings className="h-4 w-4" /> Settings
        </button>
        {settingsOpen && (
          <SettingsPanel
            showMeta={showMeta}
            showThinking={showThinking}
            onMeta={setShowMeta}
            onThinking={setShowThinking}
            onClose={closeSettings}
          />
        )}
      </div>
      {banner && (
        <div role="status" className="alert alert-info alert-soft flex flex-wrap items-center gap-2 py-2 text-sm">
          <span>{banner.showing}</span>
          <span className="opacity-70">{banner.hidden}</span>
          <span className="flex-1" />
          {!showMeta && filtered.metaCount > 0 && (
            <button type="button" className="btn btn-xs" onClick={() => setShowMeta(true)}>
              Show Meta
            </button>
          )}
          {!showThinking && filtered.thinkingCount > 0 && (
            <button type="button" className="btn btn-xs" onClick={() => setShowThinking(true)}>
              Show Thinking
            </button>
          )}
        </div>
      )}
      {body}
      {scrolledDown && (
        <button
          type="button"
          title="Scroll to top"
          className="btn btn-circle btn-primary fixed right-8 bottom-8 z-30 shadow-lg"
          onClick={toTop}
        >
          <ArrowUp className="h-5 w-5" />
        </button>
      )}
    </div>
  );
}
