import { ChevronDown, ChevronRight, FileCode, FileText } from 'lucide-react';
import type { ReactNode } from 'react';
import type { ClaudeFile } from '../../shell/records';
import { CodeBlock } from './CodeBlock';
import { formatFileSize, plural } from './format';
import { useClaudeFiles } from './queries';
import { EmptyState, ExpandButtons, Spinner, SummaryCard, useExpandedSet } from './ViewParts';

const TYPE_BADGES: Partial<Record<ClaudeFile['file_type'], { label: string; className: string }>> = {
  command: { label: 'Command', className: 'badge-primary' },
  skill: { label: 'Skill', className: 'badge-secondary' },
  config: { label: 'Config', className: 'badge-neutral' },
};

export interface ClaudeFilesViewProps {
  project: { id: string; cwd: string | null };
  /** The assistant's logo at a size in pixels; the provider marks live with the provider feature. */
  renderLogo?: (size: number) => ReactNode;
}

export function ClaudeFilesView({ project, renderLogo }: ClaudeFilesViewProps) {
  const { data: files, isLoading } = useClaudeFiles(project.cwd);
  const { expanded, toggle, expandAll, collapseAll } = useExpandedSet();

  if (isLoading) return <Spinner />;
  if (!files || files.length === 0) {
    return (
      <EmptyState icon={renderLogo?.(64)} title="No Claude configuration found">
        This project doesn't have a <code className="badge badge-ghost badge-sm font-mono">.claude</code> folder yet. Add
        commands, skills, or configuration to customize Claude Code for this project.
      </EmptyState>
    );
  }

  const count = (type: ClaudeFile['file_type']) => files.filter((file) => file.file_type === type).length;
  const commands = count('command');
  const skills = count('skill');
  const configs = count('config');

  return (
    <div className="space-y-4">
      <SummaryCard actions={<ExpandButtons onExpand={() => expandAll(files.map((file) => file.file_path))} onCollapse={collapseAll} />}>
        <span className="badge gap-1">
          {renderLogo?.(14)}
          {plural(files.length, 'file')}
        </span>
        {commands > 0 && <span className="badge badge-primary">{plural(commands, 'command')}</span>}
        {skills > 0 && <span className="badge badge-secondary">{plural(skills, 'skill')}</span>}
        {configs > 0 && <span className="badge badge-ghost">{plural(configs, 'config file')}</span>}
        <span className="text-sm text-base-content/70">{formatFileSize(files.reduce((sum, file) => sum + file.size, 0))}</span>
      </SummaryCard>
      <div className="space-y-2">
        {files.map((file) => (
          <ClaudeFileCard key={file.file_path} file={file} expanded={expanded.has(file.file_path)} onToggle={() => toggle(file.file_path)} />
        ))}
      </div>
    </div>
  );
}

function ClaudeFileCard({ file, expanded, onToggle }: { file: ClaudeFile; expanded: boolean; onToggle: () => void }) {
  const badge = TYPE_BADGES[file.file_type];
  const Icon = file.file_type === 'config' ? FileCode : FileText;
  const name = file.metadata?.name;
  const description = file.metadata?.description;
  return (
    <div className="card border border-base-300 bg-base-100 shadow-sm" data-testid="claude-file">
      <button type="button" className="flex w-full items-center gap-2 px-4 py-3 text-left hover:bg-base-200" aria-expanded={expanded} onClick={onToggle}>
        {expanded ? <ChevronDown className="h-4 w-4 shrink-0" /> : <ChevronRight className="h-4 w-4 shrink-0" />}
        <Icon className="h-4 w-4 shrink-0 text-base-content/70" />
        <span className="min-w-0 flex-1">
          <span className="flex items-center gap-2">
            <span className="truncate font-mono text-sm">{file.relative_path}</span>
            {badge && <span className={`badge badge-sm ${badge.className}`}>{badge.label}</span>}
          </span>
          {description && <span className="block truncate text-xs text-base-content/60">{description}</span>}
        </span>
        <span className="text-sm text-base-content/70">{formatFileSize(file.size)}</span>
      </button>
      {expanded && (
        <div className="space-y-3 border-t border-base-300 p-4">
          {(name || description) && (
            <>
              <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
                {name && (
                  <>
                    <dt className="font-semibold">Name</dt>
                    <dd className="font-mono">{name}</dd>
                  </>
                )}
                {description && (
                  <>
                    <dt className="font-semibold">Description</dt>
                    <dd>{description}</dd>
                  </>
                )}
              </dl>
              <div className="divider my-0" />
            </>
          )}
          <CodeBlock text={file.content} language={file.file_type === 'config' ? 'json' : 'markdown'} />
        </div>
      )}
    </div>
  );
}
