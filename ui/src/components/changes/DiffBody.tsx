// Loaded with the first drawn diff: the diff library and its styles stay out of the entry chunk.
import { useEffect, useMemo, useState } from 'react';
import {
  Decoration,
  Diff,
  getCollapsedLinesCountBetween,
  Hunk,
  type HunkData,
  type HunkTokens,
  tokenize,
  useSourceExpansion,
} from 'react-diff-view';
import 'react-diff-view/style/index.css';
import './DiffBody.css';
import { loadDiffHighlighter } from './highlight';
import { type DiffType, parseHunkBodies, sourceLines } from './hunks';

/** One file as the view is given it: both names and, where the back end read them, both texts. */
export interface DiffFile {
  oldPath: string;
  newPath: string;
  oldContent: string | null;
  newContent: string | null;
}

export interface DiffBodyProps {
  file: DiffFile;
  /** The checked hunk texts of the file. */
  hunks: string[];
  diffType: DiffType;
  language: string | null;
  viewType: 'split' | 'unified';
  highlight: boolean;
}

function useTokens(hunks: HunkData[], oldSource: string | null, language: string | null, highlight: boolean) {
  const [tokens, setTokens] = useState<HunkTokens | null>(null);
  useEffect(() => {
    setTokens(null);
    if (!highlight || !language || hunks.length === 0) return;
    let current = true;
    void loadDiffHighlighter(language).then((refractor) => {
      if (!current || !refractor) return;
      // The library's highlighter type is the older refractor's; ours gives the same tree.
      const options = { highlight: true as const, refractor: refractor as never, language };
      try {
        // Highlighted as whole files, a comment or string that opens above a hunk colours its
        // lines right, and lines shown by an expansion are coloured too.
        setTokens(tokenize(hunks, oldSource === null ? options : { ...options, oldSource }));
      } catch (error) {
        console.warn('Failed to highlight the diff:', error);
      }
    });
    return () => {
      current = false;
    };
  }, [hunks, oldSource, language, highlight]);
  return tokens;
}

function Expander({ lines, onExpand }: { lines: number; onExpand: () => void }) {
  return (
    <Decoration className="diff-expander">
      <button type="button" className="btn btn-ghost btn-xs w-full font-sans" onClick={onExpand}>
        Show {lines} unchanged {lines === 1 ? 'line' : 'lines'}
      </button>
    </Decoration>
  );
}

export default function DiffBody({ file, hunks, diffType, language, viewType, highlight }: DiffBodyProps) {
  const parsed = useMemo(() => parseHunkBodies(hunks.join('')), [hunks]);
  // The old text gives the unchanged lines between and around the hunks; the new side of those
  // lines is the same text.
  const lines = useMemo(() => (file.oldContent === null ? null : sourceLines(file.oldContent)), [file.oldContent]);
  const [shown, expand] = useSourceExpansion(parsed, lines);
  const oldSource = useMemo(() => (lines === null ? null : lines.join('\n')), [lines]);
  const tokens = useTokens(shown, oldSource, language, highlight);
  const renamed = file.oldPath !== '' && file.newPath !== '' && file.oldPath !== file.newPath;

  const rows = (drawn: HunkData[]) => {
    const out = [];
    let previous: HunkData | null = null;
    for (const hunk of drawn) {
      const hidden = lines === null ? 0 : getCollapsedLinesCountBetween(previous, hunk);
      if (hidden > 0) {
        const start = hunk.oldStart - hidden;
        out.push(<Expander key={`gap-${start}`} lines={hidden} onExpand={() => expand(start, hunk.oldStart)} />);
      }
      out.push(<Hunk key={`${hunk.content}-${hunk.oldStart}-${hunk.newStart}`} hunk={hunk} />);
      previous = hunk;
    }
    if (previous && lines !== null) {
      const end = previous.oldStart + previous.oldLines;
      const after = lines.length - end + 1;
      if (after > 0) out.push(<Expander key="gap-end" lines={after} onExpand={() => expand(end, lines.length + 1)} />);
    }
    return out;
  };

  return (
    <div className="diff-view-wrapper">
      {renamed && (
        <p className="diff-names border-b border-base-300 px-3 py-1 font-mono text-xs text-base-content/70">
          {file.oldPath} → {file.newPath}
        </p>
      )}
      <Diff viewType={viewType} diffType={diffType} hunks={shown} tokens={tokens}>
        {rows}
      </Diff>
    </div>
  );
}
