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

// Line ids made from the test's own home stand as "@UUID@" in a golden; each gets its own here,
// as each line has one in the written file.
const withUuids = (text: string) => {
  let next = 0;
  return text.replaceAll('@UUID@', () => `uuid-${(next += 1)}`);
};

const PROVIDERS = ['claude', 'codex', 'copilot', 'cursor', 'gemini', 'opencode'];

describe('canonical files of the fixtures', () => {
  const files = Object.entries(goldens).map(([path, text]) => [path.replace(/^.*fixtures\//, ''), withUuids(text)] as const);

  it('are there for all six providers', () =>
    expect([...new Set(files.map(([name]) => name.split('/')[0]))].sort()).toEqual(PROVIDERS));

  it.each(files)('%s validates without errors', (_name, text) => {
    expect(validateCanonicalJsonl(text).errors).toEqual([]);
  });
});
