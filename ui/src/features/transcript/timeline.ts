// Parsed messages become display items: an icon code, a title, colours and content blocks per
// message, and each tool call joined with its result.
import type {
  CompactionFacts,
  ContentBlock,
  DisplayItem,
  DisplayMessage,
  DisplayMetadata,
  Role,
  SingleItem,
  Timeline,
  ToolPairItem,
} from './types';

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

/** A message as the timeline's order reads it: its time plays no part. */
export type Placed = Omit<DisplayMessage, 'timestamp'>;

function structured(message: Placed) {
  return typeof message.content === 'string' ? undefined : message.content;
}

function textOf(message: DisplayMessage): string {
  const content = message.content;
  return typeof content === 'string' ? content : (content.text ?? '');
}

function roleOf(message: DisplayMessage): Role {
  switch (message.type) {
    case 'user':
    case 'command':
    case 'interruption':
      return 'user';
    case 'assistant':
      return 'assistant';
    case 'tool_use':
    case 'tool_result':
      return 'tool';
    default:
      return 'system';
  }
}

function same(icon: string, title: string, colour: DisplayMetadata['iconColor']): DisplayMetadata {
  return { icon, title, iconColor: colour, borderColor: colour };
}

/** The parts of a text that is JSON of an object with a `parts` or `structured` list, else null. */
function partsOf(text: string): unknown[] | null {
  const trimmed = text.trimStart();
  if (!trimmed.startsWith('{')) return null;
  try {
    const value: unknown = JSON.parse(trimmed);
    if (!isObject(value)) return null;
    if (Array.isArray(value.parts)) return value.parts;
    if (Array.isArray(value.structured)) return value.structured;
  } catch {
    // Text that only looks like JSON is drawn as text.
  }
  return null;
}

const isImagePart = (part: unknown) => isObject(part) && part.type === 'image';
const DATA_IMAGE = /^data:image\/([a-z0-9.+-]+);base64,/i;

function imageBlock(part: Json): ContentBlock | null {
  const source = part.source;
  if (isObject(source) && typeof source.data === 'string') {
    const mediaType = typeof source.media_type === 'string' ? source.media_type : 'image/png';
    const found = DATA_IMAGE.exec(source.data);
    if (found) return { type: 'image', content: source.data, metadata: { format: found[1]!.toLowerCase() } };
    const format = mediaType.split('/')[1] ?? 'png';
    return { type: 'image', content: `data:${mediaType};base64,${source.data}`, metadata: { format } };
  }
  if (typeof part.data === 'string') {
    const found = DATA_IMAGE.exec(part.data);
    if (found) return { type: 'image', content: part.data, metadata: { format: found[1]!.toLowerCase() } };
  }
  return null;
}

function partBlocks(parts: unknown[]): ContentBlock[] {
  const blocks: ContentBlock[] = [];
  for (const part of parts) {
    const kind = isObject(part) ? part.type : undefined;
    if (kind === 'text' && isObject(part) && typeof part.text === 'string' && part.text !== '') {
      blocks.push({ type: 'text', content: part.text });
    } else if (kind === 'image' && isObject(part)) {
      const block = imageBlock(part);
      if (block) blocks.push(block);
    } else if (kind === 'tool_use' || kind === 'tool_result') {
      continue;
    } else if (kind !== 'text') {
      blocks.push({ type: 'json', content: part, metadata: { collapsed: true } });
    }
  }
  return blocks;
}

/** A line that stands where the tool wrote something a transcript cannot hold: "[Image: image/png, 41.2 KB]". */
const PLACEHOLDER = /^\[(?:Image|Document|File|Audio|Video)(?:: [^\]\n]*)?\]$/;
const IMAGE_PLACEHOLDER = /^\[Image(?:: [^\]\n]*)?\]$/m;

/** The text as text blocks, each placeholder line a block of its own. */
export function textBlocks(text: string): ContentBlock[] {
  const blocks: ContentBlock[] = [];
  let pending: string[] = [];
  const flush = () => {
    const joined = pending.join('\n');
    if (joined.trim() !== '') blocks.push({ type: 'text', content: joined });
    pending = [];
  };
  for (const lineText of text.split('\n')) {
    if (PLACEHOLDER.test(lineText.trim())) {
      flush();
      blocks.push({ type: 'placeholder', content: lineText.trim() });
    } else pending.push(lineText);
  }
  flush();
  return blocks.length > 0 ? blocks : [{ type: 'text', content: text }];
}

function conversationBlocks(message: DisplayMessage): ContentBlock[] {
  const text = typeof message.content === 'string' ? message.content : message.content.text;
  if (text) {
    const parts = partsOf(text);
    const fromParts = parts ? partBlocks(parts) : [];
    if (fromParts.length > 0) return fromParts;
  }
  if (typeof message.content === 'string') return textBlocks(message.content);
  if (message.content.text) return textBlocks(message.content.text);
  return [{ type: 'json', content: message.content, metadata: { collapsed: true } }];
}

/**
 * The reason of a model's failed reply, or undefined for any other line. Providers write such a
 * reply as a meta line whose `providerMetadata.error` is an object (its `message` and the tool's
 * own fields), the reason also being the line's text.
 */
export function failedReply(message: DisplayMessage): string | undefined {
  if (message.type !== 'meta') return undefined;
  const error = message.metadata.providerMetadata?.error;
  if (!isObject(error)) return undefined;
  const said = textOf(message).trim();
  if (said !== '') return said;
  return typeof error.message === 'string' && error.message.trim() !== '' ? error.message.trim() : 'The model gave no reply';
}

/** The tool's status of a failed reply ("429", "unavailable"), when it wrote one. */
function failureStatus(message: DisplayMessage): string | undefined {
  const error = message.metadata.providerMetadata?.error;
  const status = isObject(error) ? (error.status ?? error.code) : undefined;
  return typeof status === 'string' || typeof status === 'number' ? String(status) : undefined;
}

const isSummary = (message: Placed) => message.metadata.providerMetadata?.isCompactSummary === true;

/** The facts of a compaction's boundary line (providerMetadata.compaction), or undefined for any other line. */
export function compactionFacts(message: Placed): CompactionFacts | undefined {
  const found = message.metadata.providerMetadata?.compaction;
  if (!isObject(found)) return undefined;
  const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : undefined);
  const facts: CompactionFacts = {};
  if (typeof found.trigger === 'string' && found.trigger !== '') facts.trigger = found.trigger;
  const pre = count(found.preTokens);
  if (pre !== undefined) facts.preTokens = pre;
  const post = count(found.postTokens);
  if (post !== undefined) facts.postTokens = post;
  return facts;
}

/** "Conversation compacted (auto, 155,917 tokens before, 12,000 after)". */
export function compactionLabel(facts: CompactionFacts): string {
  const parts: string[] = [];
  if (facts.trigger) parts.push(facts.trigger);
  if (facts.preTokens !== undefined) parts.push(`${facts.preTokens.toLocaleString('en-US')} tokens before`);
  if (facts.postTokens !== undefined) parts.push(`${facts.postTokens.toLocaleString('en-US')} after`);
  return parts.length > 0 ? `Conversation compacted (${parts.join(', ')})` : 'Conversation compacted';
}

/** A top-level place of the timeline before tools are paired: a message, or a compaction and its summary. */
export interface Fold {
  at: number;
  compaction?: { facts: CompactionFacts; summary?: number };
}

/**
 * Each compaction as one place: its boundary carries the summary line that follows it. A summary
 * without a boundary (a tool that marks only the summary) is a compaction of its own. Indices are
 * into `messages`.
 */
export function foldPlan(messages: readonly Placed[]): Fold[] {
  const out: Fold[] = [];
  for (let i = 0; i < messages.length; i++) {
    const message = messages[i]!;
    const facts = compactionFacts(message);
    if (facts) {
      const next = messages[i + 1];
      const summary = next && isSummary(next) ? i + 1 : undefined;
      out.push({ at: i, compaction: { facts, ...(summary !== undefined && { summary }) } });
      if (summary !== undefined) i++;
    } else if (isSummary(message)) {
      out.push({ at: i, compaction: { facts: {}, summary: i } });
    } else out.push({ at: i });
  }
  return out;
}

/** The items of `foldPlan`: each compaction as one item, its summary folded under it. */
export function foldCompactions(singles: SingleItem[]): SingleItem[] {
  return foldPlan(singles.map((item) => item.originalMessage)).map(({ at, compaction }) => {
    const item = singles[at]!;
    if (!compaction) return item;
    const summary = compaction.summary === undefined ? undefined : singles[compaction.summary]!;
    return { ...item, compaction: { facts: compaction.facts, ...(summary && { summary }) } };
  });
}

function tagValue(text: string, tag: string): string | undefined {
  const found = new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`).exec(text);
  return found ? found[1]!.trim() : undefined;
}

export function commandBlocks(text: string): ContentBlock[] {
  const name = tagValue(text, 'command-name');
  if (!name) return [{ type: 'code', content: text, metadata: { language: 'bash' } }];
  const blocks: ContentBlock[] = [{ type: 'text', content: `**Command:** \`${name}\`` }];
  const said = tagValue(text, 'command-message');
  if (said) blocks.push({ type: 'text', content: said });
  const args = tagValue(text, 'command-args');
  if (args) blocks.push({ type: 'code', content: args, metadata: { language: 'text' } });
  return blocks;
}

const AGENT_TOOLS = new Set(['Task', 'Agent']);
const AGENT_PROMPT = 'Agent prompt';

/** The agent a Task/Agent call starts, as its input names it. */
function agentOf(item: SingleItem): string | undefined {
  const use = structured(item.originalMessage)?.toolUse;
  if (item.originalMessage.type !== 'tool_use' || !use || !AGENT_TOOLS.has(use.name)) return undefined;
  const input = isObject(use.input) ? use.input : {};
  const kind = typeof input.subagent_type === 'string' && input.subagent_type !== '' ? input.subagent_type : 'Sub-agent';
  return typeof input.description === 'string' && input.description !== '' ? `${kind}: ${input.description}` : kind;
}

/**
 * Marks the lines a sub-agent wrote with the agent they belong to. A side chain follows the
 * result of the call that started it, so it takes that call's agent; its first user line is the
 * prompt the agent was given, not something the user typed.
 */
export function markSidechains(singles: SingleItem[]): SingleItem[] {
  const agents = new Map<string, string>();
  let current: string | undefined;
  let prompted = false;
  return singles.map((item) => {
    const message = item.originalMessage;
    if (message.metadata.isSidechain !== true) {
      prompted = false;
      const agent = agentOf(item);
      if (agent) agents.set(structured(message)!.toolUse!.id, agent);
      const answered = resultFor(message);
      if (answered !== undefined && agents.has(answered)) current = agents.get(answered);
      return item;
    }
    const agent = current ?? 'Sub-agent';
    if (!prompted && message.type === 'user') {
      prompted = true;
      return { ...item, sidechain: { agent }, displayMetadata: same('AGT', AGENT_PROMPT, 'secondary') };
    }
    return { ...item, sidechain: { agent } };
  });
}

/** The rules every processor shares; subclasses add rows in front of them. */
export class BaseTimelineProcessor {
  readonly name: string = 'base';

  process(messages: DisplayMessage[]): Timeline {
    const singles = foldCompactions(markSidechains(messages.map((message) => this.single(message))));
    const items = pairTools(singles);
    return {
      items,
      metadata: {
        totalMessages: messages.length,
        groupedPairs: items.filter((item) => item.displayType === 'group').length,
        provider: this.name,
      },
    };
  }

  single(message: DisplayMessage): SingleItem {
    return {
      id: message.id,
      timestamp: message.timestamp,
      displayType: 'single',
      role: roleOf(message),
      displayMetadata: this.displayMetadata(message),
      contentBlocks: this.contentBlocks(message),
      originalMessage: message,
    };
  }

  displayMetadata(message: DisplayMessage): DisplayMetadata {
    switch (message.type) {
      case 'tool_use':
        return same('TOOL', structured(message)?.toolUse?.name || 'Tool', 'secondary');
      case 'tool_result':
        // A failed call must stand out from the results around it.
        return structured(message)?.toolResult?.is_error === true
          ? { ...same('RESULT', 'Tool Result', 'error'), badge: { text: 'ERROR', color: 'error' } }
          : same('RESULT', 'Tool Result', 'secondary');
      case 'user': {
        const text = textOf(message);
        const parts = partsOf(text);
        return parts?.some(isImagePart) || IMAGE_PLACEHOLDER.test(text)
          ? same('IMG', 'User (with image)', 'info')
          : same('USR', 'User', 'info');
      }
      case 'compact':
        return isSummary(message) ? same('SUM', 'Compaction summary', 'accent') : same('CMD', 'Command', 'warning');
      case 'assistant':
        if (message.metadata.isThinking) {
          const gemini = (message.metadata.provider ?? '').toLowerCase().includes('gemini');
          return same('THINK', gemini ? 'Extended Thinking' : 'Thinking', 'warning');
        }
        return same('AST', 'Assistant', 'primary');
      case 'command':
        return same('CMD', 'Command', 'warning');
      case 'interruption':
        return same('INT', 'Interrupted', 'error');
      case 'meta': {
        if (failedReply(message) === undefined) return same('META', 'Meta', 'accent');
        const status = failureStatus(message);
        return { ...same('ERR', 'Error', 'error'), ...(status && { badge: { text: status.toUpperCase(), color: 'error' } }) };
      }
      default:
        return { icon: 'MSG', title: 'Message', iconColor: 'muted', borderColor: 'neutral' };
    }
  }

  contentBlocks(message: DisplayMessage): ContentBlock[] {
    const content = structured(message);
    switch (message.type) {
      case 'tool_use': {
        const use = content?.toolUse;
        return [
          {
            type: 'tool_use',
            content: { name: use?.name, input: use?.input },
            metadata: { toolName: use?.name, collapsed: true },
          },
        ];
      }
      case 'tool_result': {
        const result = content?.toolResult;
        return [
          {
            type: 'tool_result',
            content: result?.content,
            metadata: {
              toolUseId: result?.tool_use_id ?? message.linkedTo,
              collapsed: true,
              ...(result?.is_error === true && { isError: true }),
            },
          },
        ];
      }
      case 'user':
      case 'assistant':
        return conversationBlocks(message);
      case 'compact':
        return isSummary(message) ? conversationBlocks(message) : commandBlocks(textOf(message));
      case 'command':
        return commandBlocks(textOf(message));
      case 'interruption': {
        const text = textOf(message);
        return [{ type: 'text', content: text !== '' ? text : JSON.stringify(message.content) }];
      }
      default: {
        // A failed reply says why at once; other meta lines fold their content away.
        const reason = failedReply(message);
        if (reason !== undefined) return [{ type: 'error', content: reason }];
        return [{ type: 'json', content: message.content, metadata: { collapsed: true } }];
      }
    }
  }
}

const TODO_TOOLS = new Set(['TodoWrite', 'TaskCreate', 'TaskUpdate']);

export class CanonicalTimelineProcessor extends BaseTimelineProcessor {
  override readonly name = 'canonical';

  override displayMetadata(message: DisplayMessage): DisplayMetadata {
    const tool = message.type === 'tool_use' ? structured(message)?.toolUse?.name : undefined;
    if (tool === 'ExitPlanMode')
      return { ...same('PLN', 'Exit Plan Mode', 'accent'), badge: { text: 'PLANNING', color: 'accent' } };
    // The task-list tools of newer versions draw as the to-do list they replace.
    if (tool && TODO_TOOLS.has(tool))
      return { ...same('TODO', 'Todo Tracking', 'accent'), badge: { text: 'TRACKING', color: 'accent' } };
    return super.displayMetadata(message);
  }
}

function words(type: string): string {
  return type
    .split(/[-_]/)
    .filter(Boolean)
    .map((word) => word[0]!.toUpperCase() + word.slice(1))
    .join(' ');
}

const firstText = (value: Json, keys: string[]) =>
  keys.map((key) => value[key]).find((v): v is string => typeof v === 'string');

/** For providers nobody registered: reads whatever shape the content has. */
export class GenericTimelineProcessor extends BaseTimelineProcessor {
  override readonly name = 'generic';

  override displayMetadata(message: DisplayMessage): DisplayMetadata {
    const content: unknown = message.content;
    if (isObject(content)) {
      const tool = firstText(content, ['tool', 'function', 'name']);
      if (tool) return { ...same('TOOL', tool, 'secondary'), badge: { text: 'UNKNOWN', color: 'warning' } };
      if (typeof content.type === 'string' && content.type !== 'meta' && content.type !== 'structured') {
        const base = super.displayMetadata(message);
        return { ...base, title: words(content.type), badge: { text: content.type.toUpperCase(), color: 'neutral' } };
      }
    }
    return super.displayMetadata(message);
  }

  override contentBlocks(message: DisplayMessage): ContentBlock[] {
    const content: unknown = message.content;
    if (typeof content === 'string') return [{ type: 'text', content }];
    if (isObject(content) && content.type !== 'structured') {
      const tool = firstText(content, ['tool', 'function', 'name']);
      const input = content.input ?? content.arguments ?? content.params;
      if (tool && input !== undefined)
        return [{ type: 'tool_use', content: { name: tool, input }, metadata: { toolName: tool, collapsed: true } }];
      const output = content.output ?? content.result ?? content.response;
      if (output !== undefined) return [{ type: 'tool_result', content: output, metadata: { collapsed: true } }];
      const text = firstText(content, ['text', 'message', 'content']);
      if (text !== undefined) return [{ type: 'text', content: text }];
    }
    return super.contentBlocks(message);
  }
}

function callId(message: Placed): string | undefined {
  return message.type === 'tool_use' ? structured(message)?.toolUse?.id : undefined;
}

function resultFor(message: Placed): string | undefined {
  if (message.type !== 'tool_result') return undefined;
  return message.linkedTo ?? structured(message)?.toolResult?.tool_use_id;
}

/** A place of the timeline: a message, with the result joined to it when it is a call. */
export interface Pairing {
  at: number;
  result?: number;
}

/**
 * Joins each call with the first later unpaired result that names it; the pair takes the call's
 * place. Indices are into `messages`.
 */
export function pairPlan(messages: readonly Placed[]): Pairing[] {
  // Results waiting for a call, by call id, in transcript order: one pass instead of a scan per call.
  const waiting = new Map<string, number[]>();
  messages.forEach((message, index) => {
    const id = resultFor(message);
    if (id === undefined) return;
    const queue = waiting.get(id);
    if (queue) queue.push(index);
    else waiting.set(id, [index]);
  });
  const taken = new Set<number>();
  const places: Pairing[] = [];
  messages.forEach((message, index) => {
    if (taken.has(index)) return;
    const id = callId(message);
    const queue = id === undefined ? undefined : waiting.get(id);
    while (queue && queue.length > 0 && queue[0]! < index) queue.shift();
    const match = queue?.shift();
    if (match === undefined) {
      places.push({ at: index });
      return;
    }
    taken.add(match);
    places.push({ at: index, result: match });
  });
  return places;
}

/** The items of `pairPlan`: each call joined with its result. */
export function pairTools(singles: SingleItem[]): DisplayItem[] {
  return pairPlan(singles.map((item) => item.originalMessage)).map(({ at, result }): DisplayItem => {
    const item = singles[at]!;
    if (result === undefined) return item;
    const pair: ToolPairItem = {
      id: `group-${item.id}`,
      timestamp: item.timestamp,
      displayType: 'group',
      groupType: 'tool_pair',
      messages: [item, singles[result]!],
    };
    return pair;
  });
}

/**
 * The messages in the order `flatMessages` gives them of the timeline made of `messages`, without
 * making it: the same fold and pairing, so what is counted of one is counted of the other. A
 * summary folded under its boundary is not among them.
 */
export function timelineOrder<M extends Placed>(messages: readonly M[]): M[] {
  const folded = foldPlan(messages).map(({ at }) => messages[at]!);
  const out: M[] = [];
  for (const { at, result } of pairPlan(folded)) {
    out.push(folded[at]!);
    if (result !== undefined) out.push(folded[result]!);
  }
  return out;
}

const CANONICAL_IDS = ['claude-code', 'gemini-code', 'codex', 'github-copilot', 'opencode', 'cursor', 'canonical'];

export interface TimelineProcessor {
  readonly name: string;
  process(messages: DisplayMessage[]): Timeline;
}

export class TimelineProcessorRegistry {
  private readonly processors = new Map<string, TimelineProcessor>();
  private readonly fallback = new GenericTimelineProcessor();

  constructor() {
    const canonical = new CanonicalTimelineProcessor();
    for (const id of CANONICAL_IDS) this.processors.set(id, canonical);
    this.processors.set('generic', this.fallback);
  }

  getProcessor(providerId: string): TimelineProcessor {
    const key = providerId.trim().toLowerCase();
    const exact = this.processors.get(key);
    if (exact) return exact;
    for (const [id, processor] of this.processors) if (id.includes(key) || key.includes(id)) return processor;
    return this.fallback;
  }

  hasProcessor(providerId: string): boolean {
    return this.processors.has(providerId);
  }

  getRegisteredProviders(): string[] {
    return [...this.processors.keys()];
  }
}

export const timelineProcessorRegistry = new TimelineProcessorRegistry();

/** The session's message count: single items only, tool pairs not counted. */
export function messageCount(timeline: Timeline | null | undefined): number {
  return timeline ? timeline.items.filter((item) => item.displayType === 'single').length : 0;
}

/** Each single item, and each message of a pair, in order. */
export function flatMessages(items: DisplayItem[]): SingleItem[] {
  return items.flatMap((item) => (item.displayType === 'group' ? item.messages : [item]));
}
