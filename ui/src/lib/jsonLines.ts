export interface JsonLine {
  entry: Record<string, unknown>;
  /** Lines that parsed so far, this one included. */
  index: number;
}

/** The JSON object lines of a transcript text; blank and broken lines are skipped and not counted. */
export function* jsonLines(text: string): Generator<JsonLine> {
  let index = 0;
  for (const raw of text.split('\n')) {
    if (raw.trim() === '') continue;
    let entry: unknown;
    try {
      entry = JSON.parse(raw);
    } catch {
      continue;
    }
    index += 1;
    if (typeof entry === 'object' && entry !== null && !Array.isArray(entry)) yield { entry: entry as Record<string, unknown>, index };
  }
}
