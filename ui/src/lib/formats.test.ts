import { describe, expect, it } from 'vitest';
import { formatClockDuration, formatSpanDuration, formatStepDuration } from './formats';

describe('duration forms', () => {
  it.each([
    ['missing', null, 'N/A', 'N/A', 'N/A'],
    ['zero', 0, '0s', '0s', '0s'],
    ['seconds are cut, not rounded', 59_999, '59s', '59s', '59s'],
    ['minutes and seconds', 200_000, '3m 20s', '3m 20s', '3m'],
    ['exactly one hour', 3_600_000, '1h 0m 0s', '1h 0m', '1h 0m'],
    ['hours', 3_723_000, '1h 2m 3s', '1h 2m', '1h 2m'],
    ['negative is unknown', -5, 'N/A', 'N/A', 'N/A'],
  ])('%s', (_name, ms, clock, step, span) => {
    expect(formatClockDuration(ms)).toBe(clock);
    expect(formatStepDuration(ms)).toBe(step);
    expect(formatSpanDuration(ms)).toBe(span);
  });
});
