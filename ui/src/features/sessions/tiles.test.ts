import { describe, expect, it } from 'vitest';
import { metricsRecord } from './metrics-record';
import { formatTileValue, qualityBand, tileTone, type TileType } from './tiles';

describe('formatTileValue', () => {
  it.each<[string, unknown, TileType, string]>([
    ['missing', null, 'number', 'N/A'],
    ['999 ms', 999, 'duration', '999ms'],
    ['seconds', 1_500, 'duration', '1.5s'],
    ['90 s is minutes', 90_000, 'duration', '1.5m'],
    ['two hours', 7_200_000, 'duration', '2.0h'],
    ['text duration', 'soon', 'duration', 'N/A'],
    ['percentage', 42.25, 'percentage', '42.3%'],
    ['text percentage', 'x', 'percentage', 'N/A'],
    ['grouped number', 12_345, 'number', (12_345).toLocaleString()],
    ['zero', 0, 'number', '0'],
    ['text stays text', 'abc', 'number', 'abc'],
  ])('%s', (_name, value, type, expected) => expect(formatTileValue(value, type)).toBe(expected));
});

describe('tileTone', () => {
  it.each<[string, unknown, TileType, string | undefined, string | null]>([
    ['ratio 0 is excellent', 0, 'number', 'read-write-ratio', 'success'],
    ['iteration count 7 warns', 7, 'number', 'iteration-count', 'warning'],
    ['no id stays uncoloured', 7, 'number', undefined, null],
    ['fatal errors 0', 0, 'number', 'fatal-errors', 'success'],
    ['fatal errors 1', 1, 'number', 'fatal-errors', 'warning'],
    ['fatal errors 2', 2, 'number', 'fatal-errors', 'error'],
    ['higher is better: at the mark', 80, 'percentage', 'task-success-rate', 'success'],
    ['higher is better: below warning', 59, 'percentage', 'task-success-rate', 'error'],
    ['unknown id, percentage falls back', 55, 'percentage', 'something', 'warning'],
    ['unknown id, duration falls back', 20_000, 'duration', 'something', 'error'],
    ['unknown id, number 0 to 100 falls back to percentage', 75, 'number', 'something', 'success'],
    ['unknown id, number over 100 has none', 150, 'number', 'something', null],
    ['not a number', 'N/A', 'number', 'error-count', null],
  ])('%s', (_name, value, type, id, expected) => expect(tileTone(value, type, id)).toBe(expected));
});

describe('qualityBand', () => {
  it.each([
    [80, 'success', 'Excellent session quality'],
    [60, 'warning', 'Good session quality'],
    [59, 'error', 'Room for improvement'],
  ])('%i', (score, tone, words) => expect(qualityBand(score)).toEqual({ tone, words }));
});

describe('metricsRecord', () => {
  it('forms only the groups whose columns are set; a ratio of 0 still counts', () => {
    const record = metricsRecord({ created_at: 1_700_000_000_000, read_write_ratio: 0, error_count: 3, error_types: 'a_b,c' });
    expect(record.usage).toEqual({ readWriteRatio: '0', inputClarityScore: null });
    expect(record.error).toEqual({ errorCount: 3, fatalErrors: 0, recoveryAttempts: 0, errorTypes: ['a_b', 'c'] });
    expect(record.createdAt).toBe(new Date(1_700_000_000_000).toISOString());
    for (const group of ['engagement', 'quality', 'performance', 'gitDiff', 'context'] as const) expect(record[group]).toBeUndefined();
  });

  it.each([
    ['a,b', ['a', 'b']],
    ['a, b', ['a', ' b']],
    ['a,,b', ['a', '', 'b']],
    ['', []],
    [null, []],
  ])('splits error types %j at "," as the upload does', (stored, expected) => {
    expect(metricsRecord({ created_at: 1, error_count: 1, error_types: stored }).error?.errorTypes).toEqual(expected);
  });

  it('reads flags and lists of the quality group', () => {
    const record = metricsRecord({
      created_at: 1,
      task_success_rate: 90,
      used_plan_mode: 1,
      used_todo_tracking: 0,
      over_top_affirmations_phrases: "You're absolutely right!,Perfect!",
    });
    expect(record.quality).toMatchObject({
      usedPlanMode: true,
      usedTodoTracking: false,
      iterationCount: 0,
      overTopAffirmationsPhrases: ["You're absolutely right!", 'Perfect!'],
    });
  });
});
