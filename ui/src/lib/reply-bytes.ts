// A command's reply fetched by a worker itself, so a large reply never passes the page's thread.
// Standalone: workers import it without the shell, which needs a window.

/** A command as the request that runs it. */
export interface CommandRequest {
  url: string;
  headers: Record<string, string>;
  body: string;
}

/** The reply's bytes for the worker's own request; null when it has no good reply (the page asks again). */
export async function fetchReply(request: CommandRequest): Promise<Uint8Array[] | null> {
  try {
    const response = await fetch(request.url, { method: 'POST', headers: request.headers, body: request.body });
    if (response.status !== 200) return null;
    return [new Uint8Array(await response.arrayBuffer())];
  } catch {
    return null;
  }
}

/** The reply's bytes as text. */
export function replyText(bytes: Uint8Array[]): string {
  const decoder = new TextDecoder();
  let text = '';
  for (const chunk of bytes) text += decoder.decode(chunk, { stream: true });
  return text + decoder.decode();
}

/** The text of a reply that is a JSON string, as the page's invoke would decode it. */
export function decodeReply(command: string, bytes: Uint8Array[]): string {
  const json = replyText(bytes);
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    value = undefined;
  }
  if (typeof value !== 'string') throw new Error(`Command ${command} failed: malformed reply`);
  return value;
}
