import { type MouseEvent, useEffect, useMemo, useState } from 'react';
import { openExternal } from '../../lib/external';
import { isMarkdown, renderMarkdown, stripAnsi } from '../../lib/markdown';
import { truncateText } from './text';

/** Link clicks go to the system browser; the window never navigates away from the app. */
function onLinkClick(event: MouseEvent<HTMLDivElement>) {
  const link = event.target instanceof Element ? event.target.closest('a') : null;
  if (!link) return;
  event.preventDefault();
  const href = link.getAttribute('href');
  if (href) openExternal(href).catch((error: unknown) => console.error('Failed to open link:', error));
}

function useRendered(text: string, wanted: boolean): { html: string | null; failed: boolean } {
  const [state, setState] = useState<{ text: string; html: string | null; failed: boolean }>({
    text: '',
    html: null,
    failed: false,
  });
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    renderMarkdown(text).then(
      (html) => live && setState({ text, html, failed: false }),
      (error: unknown) => {
        console.error('Failed to parse markdown:', error);
        if (live) setState({ text, html: null, failed: true });
      },
    );
    return () => {
      live = false;
    };
  }, [text, wanted]);
  return state.text === text ? state : { html: null, failed: false };
}

/** `rawToggle` offers the switch between rendered Markdown and its raw text. */
export function MessageText({ text, rawToggle = true }: { text: string; rawToggle?: boolean }) {
  const clean = useMemo(() => stripAnsi(text), [text]);
  const cut = useMemo(() => truncateText(clean), [clean]);
  const [expanded, setExpanded] = useState(false);
  const markdown = useMemo(() => isMarkdown(clean), [clean]);
  const [showRendered, setShowRendered] = useState(true);
  const shown = expanded ? clean : cut.text;
  const rendered = useRendered(shown, markdown && showRendered);

  const more = cut.cut && (
    <button type="button" className="btn btn-ghost btn-xs mt-1" onClick={() => setExpanded(!expanded)}>
      {expanded ? 'Show Less' : cut.hiddenLines > 0 ? `Show More (${cut.hiddenLines} more lines)` : 'Show More'}
    </button>
  );

  // A failed render shows the text as it is, never an endless loading line.
  if (!markdown || !showRendered || rendered.failed) {
    return (
      <div className="group relative">
        {rawToggle && markdown && !rendered.failed && (
          <button
            type="button"
            title="Show rendered markdown"
            className="btn btn-ghost btn-xs absolute top-0 right-0 opacity-0 group-hover:opacity-100"
            onClick={() => setShowRendered(true)}
          >
            MD
          </button>
        )}
        <div className="whitespace-pre-wrap break-words text-sm">{shown}</div>
        {more}
      </div>
    );
  }
  return (
    <div className="group relative">
      {rawToggle && (
        <button
          type="button"
          title="Show raw text"
          className="btn btn-ghost btn-xs absolute top-0 right-0 opacity-0 group-hover:opacity-100"
          onClick={() => setShowRendered(false)}
        >
          RAW
        </button>
      )}
      {rendered.html === null ? (
        <div className="text-sm opacity-50">Loading markdown...</div>
      ) : (
        <div className="transcript-markdown text-sm" onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: rendered.html }} />
      )}
      {more}
    </div>
  );
}
