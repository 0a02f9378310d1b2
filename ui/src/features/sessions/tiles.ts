// How a metric tile writes its value and which colour its thresholds give it.
export type TileType = 'number' | 'duration' | 'percentage';
export type Tone = 'success' | 'warning' | 'error';

/** Spelled out whole so the style scanner finds them. */
export const TONE_TEXT: Record<Tone, string> = { success: 'text-success', warning: 'text-warning', error: 'text-error' };

interface Threshold {
  higherIsBetter: boolean;
  excellent: number;
  warning: number;
}

const lower = (excellent: number, warning: number): Threshold => ({ higherIsBetter: false, excellent, warning });
const higher = (excellent: number, warning: number): Threshold => ({ higherIsBetter: true, excellent, warning });

export const THRESHOLDS: Record<string, Threshold> = {
  'read-write-ratio': lower(2, 5),
  'input-clarity-score': higher(40, 20),
  'interruption-rate': lower(20, 40),
  'total-interruptions': lower(2, 5),
  affirmations: lower(5, 10),
  'session-length': lower(30, 60),
  'response-latency': lower(5_000, 15_000),
  'task-completion-time': lower(600_000, 1_800_000),
  'task-success-rate': higher(80, 60),
  'process-quality-score': higher(70, 50),
  'iteration-count': lower(5, 10),
  'error-count': lower(2, 5),
  'fatal-errors': lower(0, 1),
  'recovery-attempts': lower(1, 3),
  'context-utilization': lower(60, 80),
  'compaction-events': lower(0, 1),
  'lines-read-per-changed': lower(10, 30),
  'reads-per-file': lower(3, 10),
  'lines-per-minute': higher(5, 2),
  'lines-per-tool': higher(10, 5),
  'default-percentage': higher(70, 50),
  'default-duration': lower(5_000, 15_000),
};

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

export function formatTileValue(value: unknown, type: TileType = 'number'): string {
  if (value === null || value === undefined) return 'N/A';
  if (type === 'duration') {
    if (!isNumber(value)) return 'N/A';
    if (value < 1_000) return `${value}ms`;
    if (value < 60_000) return `${(value / 1_000).toFixed(1)}s`;
    if (value < 3_600_000) return `${(value / 60_000).toFixed(1)}m`;
    return `${(value / 3_600_000).toFixed(1)}h`;
  }
  if (type === 'percentage') return isNumber(value) ? `${value.toFixed(1)}%` : 'N/A';
  return isNumber(value) ? value.toLocaleString() : String(value);
}

function thresholdFor(value: number, type: TileType, metricId: string): Threshold | null {
  const own = THRESHOLDS[metricId];
  if (own) return own;
  if (type === 'percentage') return THRESHOLDS['default-percentage']!;
  if (type === 'duration') return THRESHOLDS['default-duration']!;
  return value >= 0 && value <= 100 ? THRESHOLDS['default-percentage']! : null;
}

/** Only numbers of a tile with a metric id are coloured; null is the base text colour. */
export function tileTone(value: unknown, type: TileType = 'number', metricId?: string): Tone | null {
  if (!metricId || !isNumber(value)) return null;
  const t = thresholdFor(value, type, metricId);
  if (!t) return null;
  if (t.higherIsBetter) return value >= t.excellent ? 'success' : value >= t.warning ? 'warning' : 'error';
  return value <= t.excellent ? 'success' : value <= t.warning ? 'warning' : 'error';
}

/** The AI quality score's band: colour and words. */
export function qualityBand(score: number): { tone: Tone; words: string } {
  if (score >= 80) return { tone: 'success', words: 'Excellent session quality' };
  if (score >= 60) return { tone: 'warning', words: 'Good session quality' };
  return { tone: 'error', words: 'Room for improvement' };
}
