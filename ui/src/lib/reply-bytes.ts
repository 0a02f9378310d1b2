// A command's reply fetched by a worker itself, so a large reply never passes the page's thread.
// Standalone: workers import it without the shell, which needs a window.

/** A command as the request that runs it. */
export interface CommandRequest {
  url: string;
  headers: Record<string, string>;
  body: string;
}

const post = (request: CommandRequest) => fetch(request.url, { method: 'POST', headers: request.headers, body: request.body });

/** The reply's bytes for the worker's own request; null when it has no good reply (the page asks again). */
export async function fetchReply(request: CommandRequest): Promise<Uint8Array[] | null> {
  try {
    const response = await post(request);
    if (response.status !== 200) return null;
    return [new Uint8Array(await response.arrayBuffer())];
  } catch {
    return null;
  }
}

/**
 * Hands the reply's bytes to `onChunk` as they come, so they are read while the rest is on its
 * way; false when it had no good reply (the page asks again).
 */
export async function streamReply(request: CommandRequest, onChunk: (chunk: Uint8Array) => void): Promise<boolean> {
  try {
    const response = await post(request);
    if (response.status !== 200) return false;
    if (!response.body) {
      onChunk(new Uint8Array(await response.arrayBuffer()));
      return true;
    }
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return true;
      onChunk(value);
    }
  } catch {
    return false;
  }
}

/** The reply's bytes as text. */
export function replyText(bytes: Uint8Array[]): string {
  const decoder = new TextDecoder();
  let text = '';
  for (const chunk of bytes) text += decoder.decode(chunk, { stream: true });
  return text + decoder.decode();
}

const malformed = (command: string) => new Error(`Command ${command} failed: malformed reply`);

/** The text of a reply that is a JSON string, as the page's invoke would decode it. */
export function decodeReply(command: string, bytes: Uint8Array[]): string {
  const json = replyText(bytes);
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    value = undefined;
  }
  if (typeof value !== 'string') throw malformed(command);
  return value;
}

const BACKSLASH = 92;
const NOT_WHITE = /[^ \t\n\r]/;

/**
 * The lines of a reply that is a JSON string, decoded piece by piece as its bytes come: the text
 * `decodeReply` gives of the whole, split at each line end. A line end in the JSON text is the
 * escape "\n" (with an even run of backslashes before it); the stretch between two is a JSON
 * string of its own, since no escape spans a line end.
 */
export class ReplyLines {
  private readonly decoder = new TextDecoder();
  /** The escaped text of the line being read, in the pieces it came in. */
  private parts: string[] = [];
  /** The backslashes that end `parts`: an odd run leaves an escape open. */
  private run = 0;
  private opened = false;
  private failed = false;

  constructor(
    private readonly command: string,
    private readonly onLine: (line: string) => void,
  ) {}

  push(chunk: Uint8Array): void {
    this.take(this.decoder.decode(chunk, { stream: true }));
  }

  /** The last line; throws as `decodeReply` would when the reply is no JSON string. */
  end(): void {
    this.take(this.decoder.decode());
    // The last line runs to the closing quote, and any white space after it.
    if (!this.failed && this.opened) this.emit(this.parts.join(''), '');
    if (this.failed || !this.opened) throw malformed(this.command);
  }

  private take(text: string): void {
    if (this.failed || text === '') return;
    let from = 0;
    if (!this.opened) {
      const start = text.search(NOT_WHITE);
      if (start < 0) return;
      if (text[start] !== '"') {
        this.failed = true;
        return;
      }
      this.opened = true;
      from = start + 1;
    }
    // A line end cut between two pieces is not seen here: the line it ends is decoded with the
    // next, and split where it decodes to a line end.
    let lineStart = from;
    for (let at = text.indexOf('\\n', from); at >= 0; at = text.indexOf('\\n', at + 1)) {
      let before = 0;
      while (at - before > lineStart && text.charCodeAt(at - before - 1) === BACKSLASH) before += 1;
      if (at - before === lineStart) before += this.run;
      if (before % 2 === 1) continue;
      const escaped = text.slice(lineStart, at);
      if (!this.line(this.parts.length > 0 ? this.parts.join('') + escaped : escaped)) return;
      lineStart = at + 2;
    }
    const tail = text.slice(lineStart);
    if (tail === '') return;
    let ending = 0;
    while (ending < tail.length && tail.charCodeAt(tail.length - 1 - ending) === BACKSLASH) ending += 1;
    this.run = ending === tail.length ? this.run + ending : ending;
    this.parts.push(tail);
  }

  /** A whole line's escaped text; false when it is not JSON (the reply is malformed). */
  private line(escaped: string): boolean {
    this.parts = [];
    this.run = 0;
    return this.emit(escaped, '"');
  }

  private emit(escaped: string, closing: string): boolean {
    let text: unknown;
    try {
      text = JSON.parse(`"${escaped}${closing}`);
    } catch {
      text = undefined;
    }
    if (typeof text !== 'string') {
      this.failed = true;
      return false;
    }
    // A line end written as "\u000a", or cut between two pieces, is one too.
    if (text.includes('\n')) for (const each of text.split('\n')) this.onLine(each);
    else this.onLine(text);
    return true;
  }
}

/** What a worker that decodes a reply into lines tells the one that reads them. */
export type LinesMessage =
  | { kind: 'lines'; lines: string[] }
  | { kind: 'end' }
  /** The reply is no JSON string: the message `decodeReply` would throw. */
  | { kind: 'malformed'; message: string }
  | { kind: 'unfetched' };

/** About this many characters of lines go in one message. */
const LINES_PER_MESSAGE_CHARS = 1 << 20;

/**
 * Fetches the reply of `request` and decodes it into lines as its bytes come (`ReplyLines`),
 * handing them to `post` in batches, then how it ended. Run in a worker of its own, the lines'
 * decoding goes on while another thread parses the lines before them.
 */
export async function fetchLines(
  request: CommandRequest,
  command: string,
  post: (message: LinesMessage) => void,
  batchChars = LINES_PER_MESSAGE_CHARS,
): Promise<void> {
  let lines: string[] = [];
  let chars = 0;
  const flush = () => {
    if (lines.length > 0) post({ kind: 'lines', lines });
    lines = [];
    chars = 0;
  };
  const reply = new ReplyLines(command, (line) => {
    lines.push(line);
    chars += line.length;
    if (chars >= batchChars) flush();
  });
  if (!(await streamReply(request, (chunk) => reply.push(chunk)))) return post({ kind: 'unfetched' });
  try {
    reply.end();
  } catch (error) {
    flush();
    return post({ kind: 'malformed', message: error instanceof Error ? error.message : String(error) });
  }
  flush();
  post({ kind: 'end' });
}
