import type { BaseSessionParser } from './base-parser';
import { CanonicalParser } from './canonical-parser';

const ALIASES = ['claude-code', 'claude', 'gemini-code', 'gemini', 'github-copilot', 'copilot', 'codex', 'opencode', 'cursor'];

export class ParserRegistry {
  // A Map keeps registration order, which decides the partial-name lookup.
  private readonly parsers = new Map<string, BaseSessionParser>();

  constructor() {
    const canonical = new CanonicalParser();
    this.register(canonical);
    for (const alias of ALIASES) this.parsers.set(alias, canonical);
  }

  register(parser: BaseSessionParser): void {
    this.parsers.set(parser.name, parser);
    if (parser.providerName !== parser.name) this.parsers.set(parser.providerName, parser);
  }

  getParser(name: string): BaseSessionParser | null {
    const key = name.trim().toLowerCase();
    const exact = this.parsers.get(key);
    if (exact) return exact;
    for (const [known, parser] of this.parsers) {
      if (known.includes(key) || key.includes(known)) return parser;
    }
    return null;
  }
}

/** The registry the session viewer shares. */
export const parserRegistry = new ParserRegistry();
