// The rules behind what a transcript item shows: cuts, tool summaries, previews, CLAUDE.md names.

export const LINE_LIMIT = 500;
export const BYTE_LIMIT = 50_000;

export interface Cut {
  text: string;
  /** Whether anything was left out. */
  cut: boolean;
  /** Lines left out entirely. */
  hiddenLines: number;
}

/** The first `limit` bytes of `text`, never splitting a character. */
function firstBytes(text: string, limit: number): string {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= limit) return text;
  let end = limit;
  // A byte 10xxxxxx continues a character: step back to where one starts.
  while (end > 0 && (bytes[end]! & 0xc0) === 0x80) end--;
  return new TextDecoder().decode(bytes.subarray(0, end));
}

/**
 * Over 500 lines: the first 500. Still over 50,000 bytes (a few very long lines): cut at that
 * byte count, so one huge line cannot stall the page.
 */
export function truncateText(text: string, lines = LINE_LIMIT, bytes = BYTE_LIMIT): Cut {
  const all = text.split('\n');
  let shown = all.length > lines ? all.slice(0, lines).join('\n') : text;
  shown = firstBytes(shown, bytes);
  if (shown.length === text.length) return { text, cut: false, hiddenLines: 0 };
  return { text: shown, cut: true, hiddenLines: all.length - shown.split('\n').length };
}

const record = (input: unknown): Record<string, unknown> | undefined =>
  typeof input === 'object' && input !== null ? (input as Record<string, unknown>) : undefined;

const field = (input: unknown, key: string): string | undefined => {
  if (typeof input !== 'object' || input === null) return undefined;
  const value = (input as Record<string, unknown>)[key];
  return typeof value === 'string' ? value : undefined;
};

const SHELLS = new Set(['bash', 'sh', 'zsh', 'dash']);

/**
 * A command given as its words (Codex's `shell` and `local_shell`): the script of a
 * `bash -lc <script>`, else the words joined, quoted where a blank or a quote would mislead.
 */
function commandLine(words: unknown): string | undefined {
  if (!Array.isArray(words) || words.length === 0 || !words.every((w): w is string => typeof w === 'string')) return undefined;
  const [program, flag, script] = words;
  if (words.length === 3 && SHELLS.has(program!.split('/').pop()!) && (flag === '-lc' || flag === '-c')) return script;
  return words.map((w) => (w === '' || /[\s'"]/.test(w) ? `'${w.replaceAll("'", "'\\''")}'` : w)).join(' ');
}

const PATCH_FILE = /^\*\*\* (Add|Update|Delete) File: (.+)$/gm;

/** The files a patch touches, each with what happens to it: "Update README.md, Add src/retry.ts". */
function patchFiles(patch: string | undefined): string | undefined {
  if (patch === undefined) return undefined;
  const files = [...patch.matchAll(PATCH_FILE)].map((m) => `${m[1]} ${m[2]!.trim()}`);
  return files.length > 0 ? files.join(', ') : undefined;
}

/** The one-line summary of a tool call, or undefined when none can be derived. */
export function toolSummary(name: string | undefined, input: unknown): string | undefined {
  switch ((name ?? '').toLowerCase()) {
    case 'bash':
      return field(input, 'command');
    case 'shell':
    case 'local_shell':
      return field(input, 'command') ?? commandLine(record(input)?.command);
    case 'exec_command':
      return field(input, 'cmd') ?? field(input, 'command') ?? commandLine(record(input)?.cmd ?? record(input)?.command);
    // A freeform tool: its input is the patch text itself, or an object that holds it.
    case 'apply_patch':
      return patchFiles(typeof input === 'string' ? input : (field(input, 'input') ?? field(input, 'patch')));
    case 'read':
    case 'edit':
    case 'write':
      return field(input, 'file_path') ?? field(input, 'filePath');
    case 'str_replace_editor': {
      const command = field(input, 'command');
      const path = field(input, 'path');
      return command && path ? `${command}: ${path}` : (path ?? command);
    }
    case 'multiedit':
      return field(input, 'file_path');
    case 'grep':
    case 'glob':
      return field(input, 'pattern');
    // The sub-agent tool is "Agent" today and was "Task" before.
    case 'task':
    case 'agent':
    case 'webfetch':
      return field(input, 'prompt');
    default:
      return undefined;
  }
}

export function resultPreview(content: unknown): string {
  if (typeof content === 'string') return content.length > 100 ? `${content.slice(0, 100)}...` : content;
  if (Array.isArray(content)) return `Array with ${content.length} items`;
  if (typeof content === 'object' && content !== null) {
    const keys = Object.keys(content);
    return `Object with ${keys.length} properties: ${keys.slice(0, 3).join(', ')}${keys.length > 3 ? '...' : ''}`;
  }
  return String(content);
}

/** Written-out escapes become the characters they stand for, in this order. */
export function unescapeText(text: string): string {
  return text.replaceAll('\\n', '\n').replaceAll('\\t', '\t').replaceAll('\\r', '\r').replaceAll('\\\\', '\\');
}

const CLAUDE_MD = /^[\s│├└⎿\-*]*(.+?CLAUDE\.md)/gim;

/** Paths of CLAUDE.md files a tool result names, at most one per line. */
export function claudeMdNames(text: string): string[] {
  return [...text.matchAll(CLAUDE_MD)]
    .map((m) => m[1]!.trim())
    .filter((name) => name !== '' && !name.startsWith('//'));
}
