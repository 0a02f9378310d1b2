// Display forms of durations and times, one named function per form.

type Parts = { h: number; m: number; s: number };

const parts = (ms: number): Parts => {
  const total = Math.floor(ms / 1000);
  return { h: Math.floor(total / 3600), m: Math.floor((total % 3600) / 60), s: total % 60 };
};
const known = (ms: number | null | undefined): ms is number => typeof ms === 'number' && Number.isFinite(ms) && ms >= 0;

/** One duration form: what to write from one hour on and from one minute on. */
function durationForm(hours: (p: Parts) => string, minutes: (p: Parts) => string) {
  return (ms: number | null | undefined): string => {
    if (!known(ms)) return 'N/A';
    const p = parts(ms);
    if (p.h > 0) return hours(p);
    return p.m > 0 ? minutes(p) : `${p.s}s`;
  };
}

/** 1h 2m 3s, 3m 20s, 45s; "N/A" when missing. */
export const formatClockDuration = durationForm(({ h, m, s }) => `${h}h ${m}m ${s}s`, ({ m, s }) => `${m}m ${s}s`);

/** 1h 5m, 3m 20s, 45s: the seconds go from one hour on. */
export const formatStepDuration = durationForm(({ h, m }) => `${h}h ${m}m`, ({ m, s }) => `${m}m ${s}s`);

/** 1h 5m, 12m, 45s: whole minutes from one minute on. */
export const formatSpanDuration = durationForm(({ h, m }) => `${h}h ${m}m`, ({ m }) => `${m}m`);

/** Local date and time, or "N/A" for a missing or unreadable time. */
export function formatDateTime(iso: string | null | undefined): string {
  if (!iso) return 'N/A';
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? 'N/A' : date.toLocaleString();
}

/** Bytes, kilobytes or megabytes (1,024 based), the larger two with one decimal. */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
