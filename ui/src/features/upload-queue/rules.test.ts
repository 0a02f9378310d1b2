import { describe, expect, it } from 'vitest';
import { formatFileSize } from '../../lib/formats';
import { queueItemBadge, shortFileName } from './rules';

describe('queue item badge', () => {
  const item = { last_error: null as string | null, next_retry_at: null as string | null, retry_count: 0 };
  it.each([
    ['a failed item with its attempts', { ...item, last_error: 'HTTP 500', retry_count: 3 }, false, { tone: 'error', text: 'Failed (3/3)' }],
    ['a pending item with an error shows the error first', { ...item, last_error: 'HTTP 500', retry_count: 2, next_retry_at: 't' }, true, { tone: 'error', text: 'Failed (2/3)' }],
    ['a scheduled retry', { ...item, next_retry_at: '2025-06-01T10:00:00Z', retry_count: 1 }, true, { tone: 'warning', text: 'Retrying...' }],
    ['waiting', item, true, { tone: 'info', text: 'Pending' }],
    ['a failed item with an empty error has none', { ...item, last_error: '' }, false, null],
  ])('%s', (_name, queued, isPending, expected) => expect(queueItemBadge(queued, isPending)).toEqual(expected));
});

describe('short file name', () => {
  it.each([
    ['0123456789abcdef.jsonl', '01234567'],
    ['abc.jsonl', 'abc'],
    ['rollout.jsonl.jsonl', 'rollout.'],
    ['', ''],
  ])('%j shows as %j', (name, expected) => expect(shortFileName(name)).toBe(expected));
});

describe('file size', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_576, '1.0 MB'],
    [5 * 1_048_576 + 104_858, '5.1 MB'],
  ])('%i bytes shows as %s', (bytes, expected) => expect(formatFileSize(bytes)).toBe(expected));
});
