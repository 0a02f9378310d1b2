// Loaded with the first drawn diff: the diff library and its styles stay out of the entry chunk.
import { useEffect, useMemo, useState } from 'react';
import { Diff, Hunk, type HunkTokens, tokenize } from 'react-diff-view';
import 'react-diff-view/style/index.css';
import './DiffBody.css';
import { loadDiffHighlighter } from './highlight';
import { type DiffType, parseHunkBodies } from './hunks';

export interface DiffBodyProps {
  /** The checked hunk texts of one file. */
  hunks: string[];
  diffType: DiffType;
  language: string | null;
  viewType: 'split' | 'unified';
  highlight: boolean;
}

function useTokens(hunks: ReturnType<typeof parseHunkBodies>, language: string | null, highlight: boolean) {
  const [tokens, setTokens] = useState<HunkTokens | null>(null);
  useEffect(() => {
    setTokens(null);
    if (!highlight || !language || hunks.length === 0) return;
    let current = true;
    void loadDiffHighlighter(language).then((refractor) => {
      if (!current || !refractor) return;
      try {
        // The library's highlighter type is the older refractor's; ours gives the same tree.
        setTokens(tokenize(hunks, { highlight: true, refractor: refractor as never, language }));
      } catch (error) {
        console.warn('Failed to highlight the diff:', error);
      }
    });
    return () => {
      current = false;
    };
  }, [hunks, language, highlight]);
  return tokens;
}

export default function DiffBody({ hunks, diffType, language, viewType, highlight }: DiffBodyProps) {
  const parsed = useMemo(() => parseHunkBodies(hunks.join('')), [hunks]);
  const tokens = useTokens(parsed, language, highlight);
  return (
    <div className="diff-view-wrapper">
      <Diff viewType={viewType} diffType={diffType} hunks={parsed} tokens={tokens}>
        {(drawn) => drawn.map((hunk) => <Hunk key={`${hunk.content}-${hunk.oldStart}-${hunk.newStart}`} hunk={hunk} />)}
      </Diff>
    </div>
  );
}
