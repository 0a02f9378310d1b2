// How one log entry reads in a row: the logs page and every log viewer share this format.

/** UTC, "YYYY-MM-DD HH:MM:SS"; a stamp that is no date shows as written, at the same width. */
export function formatLogTime(timestamp: unknown): string {
  const text = typeof timestamp === 'string' ? timestamp : String(timestamp ?? '');
  const date = new Date(text);
  if (text === '' || Number.isNaN(date.getTime())) return text.slice(0, 19);
  return date.toISOString().replace('T', ' ').slice(0, 19);
}

/** Upper case, padded to five characters; longer levels stay whole. */
export const formatLogLevel = (level: unknown) => String(level ?? '').toUpperCase().padEnd(5, ' ');

// Fixed colours: the pane is black in both themes.
const LEVEL_CLASSES: Record<string, string> = {
  error: 'text-red-400',
  warn: 'text-yellow-400',
  warning: 'text-yellow-400',
  info: 'text-blue-400',
  debug: 'text-gray-500',
};

export const logLevelClass = (level: unknown) => LEVEL_CLASSES[String(level ?? '').toLowerCase()] ?? 'text-gray-300';

/** Compact JSON of the details, or null when there are none. */
export function formatLogDetails(details: unknown): string | null {
  if (details === null || details === undefined) return null;
  try {
    return JSON.stringify(details) ?? null;
  } catch {
    return String(details);
  }
}
