import type { GitDiffData, ParsedTranscript } from '../parser/types';
import { BaseMetricProcessor, round2, type FamilyPass, type MetricRecord } from './base';

export class GitDiffMetricProcessor extends BaseMetricProcessor {
  readonly name = 'git-diff';
  readonly metricType = 'git-diff' as const;

  override process(session: ParsedTranscript): MetricRecord {
    return this.processWithExistingMetrics(session, {});
  }

  start(): FamilyPass {
    return this.passFor([], () => ({}));
  }

  processWithExistingMetrics(session: ParsedTranscript, existing: Partial<Record<string, MetricRecord>>): MetricRecord {
    const pass = this.passFor(session.metadata.gitDiff?.files ?? [], () => existing);
    for (const message of session.messages) pass.add(message);
    return pass.finish({ sessionId: session.sessionId, duration: session.duration, messageCount: session.messages.length });
  }

  /** A pass that counts the tool uses; the other families' records are read when it finishes. */
  passFor(files: GitDiffData['files'], existing: () => Partial<Record<string, MetricRecord>>): FamilyPass {
    let tools = 0;
    return {
      add(m) {
        tools += m.metadata.hasToolUses || (m.metadata.toolCount ?? 0) > 0 ? (m.metadata.toolCount ?? 0) : 0;
      },
      finish: ({ duration }) => gitRecord(files, duration, tools, existing()),
    };
  }
}

function gitRecord(files: GitDiffData['files'], duration: number, tools: number, existing: Partial<Record<string, MetricRecord>>): MetricRecord {
  if (files.length === 0)
    return { git_total_files_changed: 0, git_lines_added: 0, git_lines_removed: 0, git_lines_modified: 0, git_net_lines_changed: 0, metadata: { improvement_tips: [] } };

  const added = files.reduce((sum, f) => sum + (f.stats?.additions ?? 0), 0);
  const removed = files.reduce((sum, f) => sum + (f.stats?.deletions ?? 0), 0);
  const modified = added + removed;
  const usage = existing.usage?.metadata ?? {};
  const linesRead = Number(usage.total_lines_read ?? 0);
  const reads = Number(usage.read_operations ?? 0);
  const minutes = duration / 60_000;
  const v = modified > 0 ? round2(linesRead / modified) : 0;
  const y = round2(reads / files.length);
  const x = tools > 0 ? round2(modified / tools) : 0;

  const tips: string[] = [];
  if (v > 10) tips.push('High read-to-change ratio - AI read lots of code for few changes. Be more specific about file locations.');
  else if (v > 0 && v < 5) tips.push('Excellent navigation efficiency! AI found and modified code quickly.');
  if (y > 3) tips.push('Multiple reads per file - AI struggled to find right code. Include function/class names.');
  if (x > 0 && x < 1) tips.push('Low lines per tool - many tools for small changes. Consider consolidating requests.');
  else if (x > 5) tips.push('Great tool efficiency - significant changes with minimal tool use.');

  return {
    git_total_files_changed: files.length,
    git_lines_added: added,
    git_lines_removed: removed,
    git_lines_modified: modified,
    git_net_lines_changed: added - removed,
    ...(v !== 0 && { git_lines_read_per_line_changed: v }),
    ...(y !== 0 && { git_reads_per_file_changed: y }),
    git_lines_changed_per_minute: duration > 0 ? round2(modified / minutes) : 0,
    git_lines_changed_per_tool_use: x,
    ...(linesRead !== 0 && { total_lines_read: linesRead }),
    metadata: { improvement_tips: tips },
  };
}
