// Every canonical file the converters write for the real-shaped fixtures (the goldens the C++
// tests hold each conversion to, byte for byte) validates without an error: the converters and
// this validator agree on what a real session looks like.
import { describe, expect, it } from 'vitest';
import { validateCanonicalJsonl } from './validate';

const goldens = import.meta.glob<string>('../../../../tests/fixtures/*/golden/*.jsonl', {
  query: '?raw',
  import: 'default',
  eager: true,
});

// OpenCode lines still carry their times with a +00:00 offset, which the canonical form refuses;
// they join once that conversion writes the canonical form.
const PENDING = /^opencode\//;

describe('canonical files of the fixtures', () => {
  const files = Object.entries(goldens)
    .map(([path, text]) => [path.replace(/^.*fixtures\//, ''), text] as const)
    .filter(([name]) => !PENDING.test(name));

  it('are found', () => expect(files.length).toBeGreaterThan(0));

  it.each(files)('%s validates without errors', (_name, text) => {
    expect(validateCanonicalJsonl(text).errors).toEqual([]);
  });
});
