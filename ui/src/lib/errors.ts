/**
 * The text a page shows for whatever a command or a promise rejected with. The back end rejects
 * with its error text, which is passed on unchanged; anything else is turned into readable text.
 */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message || error.name;
  if (error === null || error === undefined) return 'Unknown error';
  try {
    // Plain values and objects read better as JSON than as "[object Object]".
    const json = JSON.stringify(error);
    if (json !== undefined) return json;
  } catch {
    // Cycles and big integers cannot be written as JSON.
  }
  try {
    return String(error);
  } catch {
    // An object without a prototype has no text form at all.
    return 'Unknown error';
  }
}
