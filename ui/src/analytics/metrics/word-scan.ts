// Whether a text holds any of a few ASCII words, in either case: the test a case-insensitive
// regex of the words makes, at several times its speed on long texts (tool results of whole
// files), where the regex tries every word at every position.
//
// The text is read in windows as long as the shortest word: a table of the two-letter pieces of
// the words' beginnings says how far the window may move on without skipping a place where a
// word could start (a multi-word Horspool search over letter pairs). Only where it may not move
// are the words compared, exactly.

/** A letter of a word matches itself and its capital; anything else only itself. */
const fold = (c: number) => (c < 128 ? c | 32 : 0);
const pair = (a: number, b: number) => (fold(a) << 7) | fold(b);

export function wordFinder(words: readonly string[]): (text: string) => boolean {
  const lowered = words.map((w) => w.toLowerCase());
  if (lowered.some((w) => w.length < 2 || /[^\x20-\x7e]/.test(w))) throw new Error('wordFinder takes printable ASCII words of two or more characters');
  const span = Math.min(...lowered.map((w) => w.length));
  // How far the window may move when its last two characters are a given pair. A pair that
  // folds like a word's (a control character folds to a space or a punctuation mark) only moves
  // it less: the comparison below is exact.
  const shift = new Uint8Array(1 << 14).fill(span - 1);
  for (const w of lowered)
    for (let j = 1; j < span; j += 1) {
      const at = pair(w.charCodeAt(j - 1), w.charCodeAt(j));
      shift[at] = Math.min(shift[at]!, span - 1 - j);
    }
  const codes = lowered.map((w) => Int32Array.from(w, (ch) => ch.charCodeAt(0)));
  // The bit a capital letter lacks; a character that is not a letter must match as it is.
  const caseBits = codes.map((cs) => Int32Array.from(cs, (c) => (c >= 97 && c <= 122 ? 32 : 0)));

  const startsAt = (text: string, start: number): boolean => {
    for (let k = 0; k < codes.length; k += 1) {
      const cs = codes[k]!;
      if (start + cs.length > text.length) continue;
      const bits = caseBits[k]!;
      let i = 0;
      while (i < cs.length && (text.charCodeAt(start + i) | bits[i]!) === cs[i]) i += 1;
      if (i === cs.length) return true;
    }
    return false;
  };

  return (text) => {
    const n = text.length;
    let end = span - 1;
    while (end < n) {
      const step = shift[pair(text.charCodeAt(end - 1), text.charCodeAt(end))]!;
      if (step !== 0) {
        end += step;
        continue;
      }
      if (startsAt(text, end - span + 1)) return true;
      end += 1;
    }
    return false;
  };
}

/**
 * How many of `terms` (printable ASCII) occur in a text, each counted once: what filtering the
 * terms by `text.includes` counts, in one pass over the text instead of one per term (a
 * multi-term automaton: each state is the longest term beginning the text just read can end in).
 */
export function termCounter(terms: readonly string[]): (text: string) => number {
  if (terms.some((t) => t === '' || /[^\x20-\x7e]/.test(t))) throw new Error('termCounter takes printable ASCII terms');
  // The trie of the terms: `next` holds 128 moves per state, -1 where the trie has none.
  const next: number[] = [];
  const ends: number[][] = [];
  const addState = () => {
    for (let c = 0; c < 128; c += 1) next.push(-1);
    ends.push([]);
    return ends.length - 1;
  };
  addState();
  terms.forEach((term, id) => {
    let state = 0;
    for (let i = 0; i < term.length; i += 1) {
      const c = term.charCodeAt(i);
      if (next[state * 128 + c] === -1) next[state * 128 + c] = addState();
      state = next[state * 128 + c]!;
    }
    ends[state]!.push(id);
  });
  // Breadth first, each state's fallback (the longest proper suffix that is a state) fills its
  // missing moves and lends it the terms that end there.
  const fallback = new Array<number>(ends.length).fill(0);
  const queue: number[] = [];
  for (let c = 0; c < 128; c += 1) {
    const to = next[c]!;
    if (to === -1) next[c] = 0;
    else queue.push(to);
  }
  for (let k = 0; k < queue.length; k += 1) {
    const state = queue[k]!;
    ends[state]!.push(...ends[fallback[state]!]!);
    for (let c = 0; c < 128; c += 1) {
      const to = next[state * 128 + c]!;
      const via = next[fallback[state]! * 128 + c]!;
      if (to === -1) next[state * 128 + c] = via;
      else {
        fallback[to] = via;
        queue.push(to);
      }
    }
  }
  const moves = Int32Array.from(next);
  const found = ends.map((ids) => Int32Array.from(new Set(ids)));
  const seen = new Uint8Array(terms.length);
  return (text) => {
    seen.fill(0);
    let count = 0;
    let state = 0;
    for (let i = 0; i < text.length; i += 1) {
      const c = text.charCodeAt(i);
      // No term holds a character beyond ASCII: none goes on across one.
      state = c < 128 ? moves[state * 128 + c]! : 0;
      const ids = found[state]!;
      for (let k = 0; k < ids.length; k += 1) {
        if (seen[ids[k]!] === 0) {
          seen[ids[k]!] = 1;
          count += 1;
        }
      }
    }
    return count;
  };
}
