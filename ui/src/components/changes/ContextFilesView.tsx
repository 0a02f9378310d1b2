import { ChevronDown, ChevronRight, FileText } from 'lucide-react';
import { useMemo, useState } from 'react';
import type { ContextFile } from '../../shell/records';
import { CodeBlock } from './CodeBlock';
import { formatFileSize, plural } from './format';
import { MarkdownPreview } from './MarkdownPreview';
import { useContextFiles } from './queries';
import { countContextReads } from './readCounts';
import { ChoiceButtons, EmptyState, ErrorState, ExpandButtons, InfoBanner, Spinner, SummaryCard, useExpandedSet } from './ViewParts';

const CONTENT_MODES = [
  ['raw', 'Raw'],
  ['preview', 'Preview'],
] as const;

export interface ContextFilesViewProps {
  session: { sessionId: string; cwd: string };
  /** The session's transcript, whose Read calls are counted per file. */
  transcript?: string | null;
  hideBanner?: boolean;
}

export function ContextFilesView({ session, transcript, hideBanner = false }: ContextFilesViewProps) {
  const { data: files, isLoading, error } = useContextFiles(session.sessionId, session.cwd);
  const { expanded, toggle, expandAll, collapseAll } = useExpandedSet();
  const reads = useMemo(
    () => (transcript && files ? countContextReads(transcript, files) : new Map<string, number>()),
    [transcript, files],
  );

  if (isLoading) return <Spinner />;
  if (error) return <ErrorState title="Failed to load context files" error={error} />;
  if (!files || files.length === 0) {
    return (
      <EmptyState icon={<FileText className="h-12 w-12 text-base-content/40" />} title="No context files found">
        Looking for CLAUDE.md, AGENTS.md, or GEMINI.md files in this project
      </EmptyState>
    );
  }

  const totalSize = files.reduce((sum, file) => sum + file.size, 0);

  return (
    <div className="space-y-4">
      {!hideBanner && (
        <InfoBanner title="Context Files Detected">
          These files provide instructions and context for AI coding agents. Files in .gitignore are automatically excluded.
          <br />
          Files marked with a badge show how many times they were accessed via Read tool calls in this session.
        </InfoBanner>
      )}
      <SummaryCard actions={<ExpandButtons onExpand={() => expandAll(files.map((file) => file.file_path))} onCollapse={collapseAll} />}>
        <span className="font-semibold">{plural(files.length, 'file found', 'files found')}</span>
        <span className="text-sm text-base-content/70">{formatFileSize(totalSize)}</span>
      </SummaryCard>
      <div className="space-y-2">
        {files.map((file) => (
          <ContextFileCard
            key={file.file_path}
            file={file}
            reads={reads.get(file.relative_path) ?? 0}
            expanded={expanded.has(file.file_path)}
            onToggle={() => toggle(file.file_path)}
          />
        ))}
      </div>
    </div>
  );
}

interface ContextFileCardProps {
  file: ContextFile;
  reads: number;
  expanded: boolean;
  onToggle: () => void;
}

function ContextFileCard({ file, reads, expanded, onToggle }: ContextFileCardProps) {
  const [mode, setMode] = useState<'raw' | 'preview'>('raw');
  const tint = reads > 0 ? 'border-secondary/60 bg-secondary/10' : 'border-base-300 bg-base-100';
  return (
    <div className={`card border shadow-sm ${tint}`} data-testid="context-file">
      <button type="button" className="flex w-full items-center gap-2 px-4 py-3 text-left" aria-expanded={expanded} onClick={onToggle}>
        {expanded ? <ChevronDown className="h-4 w-4 shrink-0" /> : <ChevronRight className="h-4 w-4 shrink-0" />}
        <span className="min-w-0 flex-1 truncate font-mono text-sm" title={file.file_path}>
          {file.relative_path}
        </span>
        {reads > 0 && <span className="badge badge-sm badge-secondary">Read {reads}x</span>}
        <span className="text-sm text-base-content/70">{formatFileSize(file.size)}</span>
      </button>
      {expanded && (
        <div className="space-y-3 border-t border-base-300 p-4">
          <ChoiceButtons choices={CONTENT_MODES} value={mode} onChange={setMode} size="btn-xs" />
          {mode === 'raw' ? <CodeBlock text={file.content} language="markdown" /> : <MarkdownPreview text={file.content} />}
        </div>
      )}
    </div>
  );
}
