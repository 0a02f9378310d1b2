// How the project screens write a project's type, dates and repository.

export const PROJECT_TYPES: Record<string, { label: string; colour: string }> = {
  nodejs: { label: 'Node.js', colour: 'badge-success' },
  rust: { label: 'Rust', colour: 'badge-error' },
  python: { label: 'Python', colour: 'badge-info' },
  go: { label: 'Go', colour: 'badge-primary' },
  generic: { label: 'Generic', colour: 'badge-neutral' },
};

export const projectType = (type: string) => PROJECT_TYPES[type] ?? { label: type, colour: 'badge-neutral' };

/** "Mar 5, 2026". */
export const formatProjectDate = (epochMs: number) =>
  new Date(epochMs).toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });

/** A GitHub remote reads as owner/repository; others lose only their ".git". */
export function repositoryLabel(remote: string): string {
  return remote.trim().replace(/^https?:\/\/(www\.)?github\.com\//, '').replace(/\.git$/, '');
}

export const plural = (n: number, word: string) => `${n} ${n === 1 ? word : `${word}s`}`;
