import type { ReactNode } from 'react';

/** A file's text line by line: headings and list items by their marker, fences left out, no inline formatting. */
export function MarkdownPreview({ text }: { text: string }) {
  const blocks: ReactNode[] = [];
  text.split('\n').forEach((raw, i) => {
    const line = raw.replace(/\r$/, '');
    if (line.startsWith('```')) return;
    if (line.startsWith('### ')) blocks.push(<h4 key={i} className="mt-2 font-semibold">{line.slice(4)}</h4>);
    else if (line.startsWith('## ')) blocks.push(<h3 key={i} className="mt-3 text-lg font-semibold">{line.slice(3)}</h3>);
    else if (line.startsWith('# ')) blocks.push(<h2 key={i} className="mt-4 text-xl font-bold">{line.slice(2)}</h2>);
    else if (line.startsWith('- ') || line.startsWith('* ')) blocks.push(<li key={i} className="ml-5 list-disc">{line.slice(2)}</li>);
    else if (line.trim() === '') blocks.push(<div key={i} className="h-2" />);
    else blocks.push(<p key={i}>{line}</p>);
  });
  return <div className="space-y-1 text-sm">{blocks}</div>;
}
