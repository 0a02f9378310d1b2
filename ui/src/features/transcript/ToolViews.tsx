import { useState } from 'react';
import { stripAnsi } from '../../lib/markdown';
import { claudeMdNames, resultPreview, toolSummary, unescapeText } from './text';

const json = (value: unknown) => JSON.stringify(value, null, 2);

function Toggle({ open, onClick }: { open: boolean; onClick: () => void }) {
  return (
    <button type="button" className="btn btn-ghost btn-xs" onClick={onClick}>
      {open ? '▲ Hide' : '▼ Show'}
    </button>
  );
}

export function ToolCall({ content }: { content: unknown }) {
  const [open, setOpen] = useState(false);
  const call = (typeof content === 'object' && content !== null ? content : {}) as { name?: string; input?: unknown };
  const summary = toolSummary(call.name, call.input);
  const hasInput = call.input !== undefined && call.input !== null;
  return (
    <div className="space-y-1">
      <div className="flex items-center gap-2">
        {summary !== undefined && (
          <code className="bg-base-200 block min-w-0 flex-1 overflow-x-auto rounded px-2 py-1 text-xs whitespace-nowrap">
            {stripAnsi(summary)}
          </code>
        )}
        {hasInput && <Toggle open={open} onClick={() => setOpen(!open)} />}
      </div>
      {open && hasInput && (
        <pre className="bg-base-200 max-h-32 overflow-auto rounded p-2 text-xs whitespace-pre-wrap break-words">
          {/* A freeform tool's input (a patch) is text: shown with its lines, not as a JSON string. */}
          {typeof call.input === 'string' ? stripAnsi(call.input) : json(call.input)}
        </pre>
      )}
    </div>
  );
}

const MD_NAME = /CLAUDE\.md/gi;

function ClaudeMdLine({ line }: { line: string }) {
  const pieces = line.split(MD_NAME);
  const names = line.match(MD_NAME) ?? [];
  return (
    <div className="border-l-warning bg-warning/5 border-l-4 pl-2">
      {pieces.map((piece, i) => (
        <span key={i}>
          {piece}
          {names[i] !== undefined && <strong className="bg-warning/30 rounded px-0.5">{names[i]}</strong>}
        </span>
      ))}
    </div>
  );
}

function ResultText({ text, className = 'bg-base-200' }: { text: string; className?: string }) {
  const shown = stripAnsi(unescapeText(text));
  const names = claudeMdNames(shown);
  if (names.length === 0)
    return <pre className={`${className} max-h-96 overflow-auto rounded p-2 text-xs whitespace-pre-wrap break-words`}>{shown}</pre>;
  return (
    <div className="space-y-1">
      <div role="alert" className="alert alert-warning alert-soft py-1 text-xs">
        Found {names.length} CLAUDE.md {names.length === 1 ? 'file' : 'files'}
      </div>
      <div className={`${className} max-h-96 overflow-auto rounded p-2 text-xs whitespace-pre-wrap break-words`}>
        {shown.split('\n').map((line, i) =>
          /claude\.md/i.test(line) ? <ClaudeMdLine key={i} line={line} /> : <div key={i}>{line || '\u00a0'}</div>,
        )}
      </div>
    </div>
  );
}

/** A list element that is text, or a text block of one, as its text. */
function elementText(element: unknown): string | undefined {
  if (typeof element === 'string') return element;
  if (typeof element === 'object' && element !== null) {
    const block = element as { type?: unknown; text?: unknown };
    if (block.type === 'text' && typeof block.text === 'string') return block.text;
  }
  return undefined;
}

export function ToolResultView({ content, isError = false }: { content: unknown; isError?: boolean }) {
  const [open, setOpen] = useState(false);
  // The error style: the failure's text in the error colour on a tinted box.
  const box = isError ? 'bg-error/10 text-error' : 'bg-base-200';
  let body = null;
  if (open) {
    if (typeof content === 'string') body = <ResultText text={content} className={box} />;
    else if (Array.isArray(content))
      body = (
        <div className="space-y-1">
          {content.map((element, i) => (
            <pre key={i} className={`${box} overflow-auto rounded p-2 text-xs whitespace-pre-wrap break-words`}>
              {elementText(element) !== undefined ? stripAnsi(unescapeText(elementText(element)!)) : json(element)}
            </pre>
          ))}
        </div>
      );
    else
      body = <pre className={`${box} max-h-48 overflow-auto rounded p-2 text-xs whitespace-pre-wrap break-words`}>{json(content)}</pre>;
  }
  return (
    <div className="space-y-1">
      <div className="flex items-center gap-2">
        {/* The preview keeps the result's own line breaks: a read shows as the lines it read. */}
        {!open && (
          <code className={`${box} block min-w-0 flex-1 rounded px-2 py-1 text-xs break-words whitespace-pre-wrap`}>
            {stripAnsi(resultPreview(typeof content === 'string' ? unescapeText(content) : content))}
          </code>
        )}
        <Toggle open={open} onClick={() => setOpen(!open)} />
      </div>
      {body}
    </div>
  );
}
