import { describe, expect, it } from 'vitest';
import { errorText } from './errors';

const cycle: Record<string, unknown> = { a: 1 };
cycle.self = cycle;
const bareCycle = Object.create(null) as Record<string, unknown>;
bareCycle.self = bareCycle;

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['a back-end text unchanged', 'Failed to save rating: disk full', 'Failed to save rating: disk full'],
    ['an empty text stays empty', '', ''],
    ['an Error by its message', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['an Error without a message by its name', new RangeError(), 'RangeError'],
    ['an object as JSON', { code: 3, reason: 'busy' }, '{"code":3,"reason":"busy"}'],
    ['a number', 42, '42'],
    ['null', null, 'Unknown error'],
    ['undefined', undefined, 'Unknown error'],
    ['an object with a cycle', cycle, '[object Object]'],
    ['a big integer', 10n, '10'],
    ['a symbol', Symbol('gone'), 'Symbol(gone)'],
    ['a cycle without a prototype', bareCycle, 'Unknown error'],
  ])('%s', (_name, error, expected) => expect(errorText(error)).toBe(expected));
});
