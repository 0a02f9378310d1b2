// The wording a plan step shows while it runs, made from its first word.
const VERBS = [
  'Inspect', 'Assess', 'Summarize', 'Analyze', 'Create', 'Update', 'Fix', 'Implement', 'Design', 'Test', 'Build',
  'Review', 'Refactor', 'Add', 'Remove', 'Modify', 'Write', 'Read', 'Parse', 'Validate', 'Generate', 'Configure',
  'Install', 'Deploy', 'Run', 'Execute', 'Check', 'Verify', 'Debug', 'Optimize', 'Migrate', 'Convert', 'Extract',
  'Merge', 'Split', 'Combine', 'Format', 'Clean', 'Archive', 'Restore', 'Backup', 'Sync', 'Load', 'Save', 'Delete',
  'Fetch', 'Send', 'Receive', 'Process', 'Transform', 'Compile', 'Link', 'Package', 'Publish', 'Download', 'Upload',
];

const IRREGULAR: Record<string, string> = {
  Run: 'Running',
  Debug: 'Debugging',
  Split: 'Splitting',
  Format: 'Formatting',
  Backup: 'Backing up',
};

const withIng = (word: string) => `${/e$/i.test(word) ? word.slice(0, -1) : word}ing`;

const PARTICIPLES = new Map(VERBS.map((verb) => [verb, IRREGULAR[verb] ?? withIng(verb)]));

export function activeFormOf(step: string): string {
  const blank = step.search(/\s/);
  const first = blank === -1 ? step : step.slice(0, blank);
  const rest = blank === -1 ? '' : step.slice(blank);
  const known = PARTICIPLES.get(first);
  if (known !== undefined) return known + rest;
  if (first.length > 3) return withIng(first) + rest;
  return step;
}
