// How the session cards write sizes, durations, times and commits.

const UNITS = ['B', 'KB', 'MB', 'GB'];

/** "0 B", "1.5 KB", "2 MB"; nothing for a missing size. */
export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return '';
  if (bytes <= 0) return '0 B';
  const power = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  const value = Math.round((bytes / 1024 ** power) * 10) / 10;
  return `${String(value)} ${UNITS[power]}`;
}

/** "2h 5m", "3m 20s", "45s"; "N/A" when missing or 0. */
export function formatDuration(ms: number | null | undefined): string {
  if (!ms || !Number.isFinite(ms) || ms < 0) return 'N/A';
  const seconds = Math.floor(ms / 1000);
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${seconds % 60}s`;
  return `${seconds}s`;
}

/** The live card's coarser form: "1h 5m", "12m", and "0m" when missing. */
export function formatActiveDuration(ms: number | null | undefined): string {
  const minutesTotal = ms && Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 60_000) : 0;
  const hours = Math.floor(minutesTotal / 60);
  return hours > 0 ? `${hours}h ${minutesTotal % 60}m` : `${minutesTotal}m`;
}

const valid = (iso: string | null | undefined) => {
  if (!iso) return null;
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date;
};

// Made once, on first use: toLocale…String builds a formatter on every call, and a list of
// cards calls it hundreds of times in one render. These are the formatters those calls build.
function once(options: Intl.DateTimeFormatOptions, locale?: string): () => Intl.DateTimeFormat {
  let made: Intl.DateTimeFormat | undefined;
  return () => (made ??= new Intl.DateTimeFormat(locale, options));
}
const timeOfDay = once({ hour: 'numeric', minute: 'numeric', second: 'numeric' });
const shortDate = once({ month: 'short', day: 'numeric' }, 'en-US');
const shortDateWithYear = once({ month: 'short', day: 'numeric', year: 'numeric' }, 'en-US');

/** Local time of day, or "N/A". */
export function formatTimeOfDay(iso: string | null | undefined): string {
  const date = valid(iso);
  return date ? timeOfDay().format(date) : 'N/A';
}

/** "Mar 5", or "N/A". */
export function formatShortDate(iso: string | null | undefined): string {
  const date = valid(iso);
  return date ? shortDate().format(date) : 'N/A';
}

/**
 * A card's times and the date beside them: "9:00:00 AM → 10:00:06 AM" and "Mar 10". A session that
 * ends on another day (a resumed one) names both days in the times, with the year when that differs too.
 */
export function sessionTimes(start: string | null | undefined, end: string | null | undefined): { times: string; date: string } {
  const from = valid(start);
  const to = valid(end);
  if (from && to && from.toDateString() !== to.toDateString()) {
    const day = (from.getFullYear() === to.getFullYear() ? shortDate : shortDateWithYear)();
    const time = timeOfDay();
    return {
      times: `${day.format(from)}, ${time.format(from)} → ${day.format(to)}, ${time.format(to)}`,
      date: '',
    };
  }
  return { times: `${formatTimeOfDay(start)} → ${formatTimeOfDay(end)}`, date: formatShortDate(start) };
}

export const shortCommit = (hash: string) => hash.slice(0, 7);

/** The latest commit's short form, or null when the range reads "UNSTAGED". */
export function latestCommitShown(first: string, latest: string | null | undefined): string | null {
  if (!latest || shortCommit(latest) === shortCommit(first)) return null;
  return shortCommit(latest);
}

export function qualityColour(score: number): string {
  if (score >= 80) return 'text-success';
  if (score >= 60) return 'text-warning';
  return 'text-error';
}
