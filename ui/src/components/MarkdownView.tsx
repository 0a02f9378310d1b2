import { useEffect, useState, type MouseEvent } from 'react';
import { openExternal } from '../lib/external';
import { renderMarkdown } from '../lib/markdown';

// Headings stay small inside a transcript card; code, tables and quotes keep the theme's colours.
const MARKDOWN_LOOK = [
  '[&_h1]:text-[1.125rem] [&_h1]:font-bold [&_h2]:text-base [&_h2]:font-bold [&_h3]:text-sm [&_h3]:font-semibold',
  '[&_h4]:text-sm [&_h4]:font-medium [&_h5]:text-sm [&_h5]:font-medium [&_h6]:text-sm [&_h6]:font-medium',
  '[&_p]:my-2 [&_ul]:my-2 [&_ol]:my-2 [&_ul]:list-disc [&_ol]:list-decimal [&_ul]:pl-6 [&_ol]:pl-6',
  '[&_:not(pre)>code]:text-xs [&_:not(pre)>code]:font-mono [&_:not(pre)>code]:text-primary',
  '[&_:not(pre)>code]:bg-base-200 [&_:not(pre)>code]:rounded [&_:not(pre)>code]:px-1',
  '[&_pre]:p-3 [&_pre]:overflow-x-auto [&_pre_code]:text-[0.8125rem]',
  '[&_a]:underline [&_a]:text-primary [&_a]:cursor-pointer',
  '[&_blockquote]:italic [&_blockquote]:opacity-80 [&_blockquote]:border-l-4 [&_blockquote]:border-base-300 [&_blockquote]:pl-3',
  '[&_table]:w-full [&_table]:border-collapse [&_td]:border [&_th]:border [&_td]:border-base-300 [&_th]:border-base-300',
  '[&_td]:px-2 [&_th]:px-2 [&_th]:bg-base-200 [&_img]:max-h-64',
].join(' ');

type Rendered = { text: string; html: string } | { text: string; failed: true };

/** A link in rendered text opens in the system browser; the app's window never follows it. */
function onLinkClick(event: MouseEvent<HTMLDivElement>): void {
  const link = event.target instanceof Element ? event.target.closest('a') : null;
  if (!link) return;
  event.preventDefault();
  event.stopPropagation();
  const href = link.getAttribute('href');
  if (href) openExternal(href).catch((error: unknown) => console.error('Failed to open link:', error));
}

export function MarkdownView({ text, className = '' }: { text: string; className?: string }) {
  const [rendered, setRendered] = useState<Rendered | null>(null);

  useEffect(() => {
    let live = true;
    renderMarkdown(text).then(
      (html) => live && setRendered({ text, html }),
      (error: unknown) => {
        console.error('Failed to parse markdown:', error);
        if (live) setRendered({ text, failed: true });
      },
    );
    return () => {
      live = false;
    };
  }, [text]);

  if (!rendered || rendered.text !== text) return <div className="text-base-content/50 italic">Loading markdown...</div>;
  if ('failed' in rendered) return <div className={`whitespace-pre-wrap break-words ${className}`}>{text}</div>;
  return (
    // Clicks are caught here only to keep links out of the app's own window.
    <div
      className={`${MARKDOWN_LOOK} break-words ${className}`}
      onClick={onLinkClick}
      // A middle click would open the address in a new window of its own.
      onAuxClick={onLinkClick}
      dangerouslySetInnerHTML={{ __html: rendered.html }}
    />
  );
}
