import { describe, expect, it } from 'vitest';
import { formatLogDetails, formatLogLevel, formatLogTime, logLevelClass } from './logFormat';

describe('log time', () => {
  it.each([
    ['an offset is turned into UTC and the fraction dropped', '2024-01-02T03:04:05.678+02:00', '2024-01-02 01:04:05'],
    ['a UTC stamp', '2025-06-01T10:00:00Z', '2025-06-01 10:00:00'],
    ['a stamp that is no date is shown as written', 'yesterday noon', 'yesterday noon'],
    ['a long stamp that is no date keeps the column width', 'not a timestamp at all, really', 'not a timestamp at '],
    ['an empty stamp', '', ''],
    ['a missing stamp', undefined, ''],
  ])('%s', (_name, timestamp, expected) => expect(formatLogTime(timestamp)).toBe(expected));
});

describe('log level', () => {
  it.each([
    ['info', 'INFO ', 'text-blue-400'],
    ['ERROR', 'ERROR', 'text-red-400'],
    ['Warn', 'WARN ', 'text-yellow-400'],
    ['WARNING', 'WARNING', 'text-yellow-400'],
    ['debug', 'DEBUG', 'text-gray-500'],
    ['trace', 'TRACE', 'text-gray-300'],
    ['', '     ', 'text-gray-300'],
  ])('%j shows as %j in %s', (level, text, colour) => {
    expect(formatLogLevel(level)).toBe(text);
    expect(logLevelClass(level)).toBe(colour);
  });
});

describe('log details', () => {
  it.each([
    ['null shows nothing', null, null],
    ['absent shows nothing', undefined, null],
    ['an object is one line of JSON', { file: 'a.jsonl', size: 3 }, '{"file":"a.jsonl","size":3}'],
    ['a text is quoted', 'disk full', '"disk full"'],
    ['zero is a value', 0, '0'],
  ])('%s', (_name, details, expected) => expect(formatLogDetails(details)).toBe(expected));
});
