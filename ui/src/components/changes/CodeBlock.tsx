import { useEffect, useState } from 'react';
import { type CodeHighlighter, loadCodeHighlighter } from './highlight';
import { CODE_VIEW_MAX_HEIGHT_PX } from './limits';
import { useDarkDocument } from './useDocumentTheme';

/**
 * A file's text highlighted with line numbers. It is mounted with its expanded card, so the
 * highlighter loads on the first expansion; until then, or when that fails, the plain text shows.
 */
export function CodeBlock({ text, language }: { text: string; language: 'markdown' | 'json' }) {
  const [highlighter, setHighlighter] = useState<CodeHighlighter | null>(null);
  const dark = useDarkDocument();
  useEffect(() => {
    let current = true;
    loadCodeHighlighter().then(
      (loaded) => {
        console.debug('Loaded the syntax highlighter');
        if (current) setHighlighter(loaded);
      },
      (error: unknown) => console.error('Failed to load the syntax highlighter:', error),
    );
    return () => {
      current = false;
    };
  }, []);

  if (!highlighter) {
    return (
      <pre className="overflow-auto rounded-box bg-base-200 p-4 text-xs whitespace-pre-wrap" style={{ maxHeight: CODE_VIEW_MAX_HEIGHT_PX }}>
        {text}
      </pre>
    );
  }
  const { SyntaxHighlighter } = highlighter;
  return (
    <SyntaxHighlighter
      language={language}
      style={dark ? highlighter.dark : highlighter.light}
      showLineNumbers
      wrapLongLines
      customStyle={{ maxHeight: CODE_VIEW_MAX_HEIGHT_PX, overflow: 'auto', margin: 0, fontSize: 12, borderRadius: '0.5rem' }}
    >
      {text}
    </SyntaxHighlighter>
  );
}
