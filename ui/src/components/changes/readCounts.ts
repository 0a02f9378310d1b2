import { jsonLines } from '../../lib/jsonLines';
import type { ContextFile } from '../../shell/records';

const slashes = (path: string) => path.replaceAll('\\', '/');

/**
 * How often the transcript's Read calls named each context file, keyed by its relative path.
 * A call may name the file by its absolute or its relative path, with either kind of slash.
 */
export function countContextReads(text: string, files: readonly ContextFile[]): Map<string, number> {
  const counts = new Map<string, number>();
  const targets = files.map((file) => ({
    key: file.relative_path,
    relative: slashes(file.relative_path),
    absolute: slashes(file.file_path),
  }));
  for (const { entry } of jsonLines(text)) {
    for (const path of readPaths(entry)) {
      const read = slashes(path);
      for (const target of targets) {
        if (read === target.relative || read === target.absolute) counts.set(target.key, (counts.get(target.key) ?? 0) + 1);
      }
    }
  }
  return counts;
}

function readPaths(entry: unknown): string[] {
  const content = (entry as { message?: { content?: unknown } } | null)?.message?.content;
  if (!Array.isArray(content)) return [];
  const paths: string[] = [];
  for (const block of content as unknown[]) {
    const candidate = block as { type?: unknown; name?: unknown; input?: { file_path?: unknown } } | null;
    if (candidate?.type === 'tool_use' && candidate.name === 'Read' && typeof candidate.input?.file_path === 'string') {
      paths.push(candidate.input.file_path);
    }
  }
  return paths;
}
