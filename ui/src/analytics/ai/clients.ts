// Clients of the three vendors' REST APIs over a fetch handed in (the shell's HTTP module in the
// page). Keys travel only in request headers: never in a URL, a log line or an error text.
import type { AiVendor } from './models';

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

export const REQUEST_TIMEOUT_MS = 60_000;
export const MAX_ANSWER_BYTES = 1024 * 1024;
export const MAX_ERROR_CHARS = 200;

const HOSTS = {
  claude: 'https://api.anthropic.com',
  gemini: 'https://generativelanguage.googleapis.com',
  openai: 'https://api.openai.com',
} as const;

const SETTING_OF: Record<AiVendor, string> = { claude: 'aiModels.claude', gemini: 'aiModels.gemini', openai: 'aiModels.openai' };
const VENDOR_NAME: Record<AiVendor, string> = { claude: 'Claude', gemini: 'Gemini', openai: 'OpenAI' };

/** A vendor's answer outside 2xx; the status decides what the run does next. */
export class AiServiceError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'AiServiceError';
  }
}

export interface Usage {
  inputTokens: number;
  outputTokens: number;
}

export interface PromptOptions {
  model: string;
  maxTokens: number;
  temperature: number;
  system?: string;
}

export interface PromptAnswer {
  text: string;
  usage: Usage;
}

export const JSON_ONLY = 'Respond with valid JSON only. Do not include markdown code blocks or any other text.';

export function cut(text: string, limit = MAX_ERROR_CHARS): string {
  return text.length > limit ? `${text.slice(0, limit)}...` : text;
}

/** Strips a code fence around an answer and parses it. */
export function parseJsonAnswer(raw: string): unknown {
  let text = raw.trim();
  const fence = /^```(?:json)?[^\n]*\n/i.exec(text);
  if (fence) {
    text = text.slice(fence[0].length);
    text = text.replace(/\n?```\s*$/, '');
  }
  try {
    return JSON.parse(text);
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    throw new Error(`Failed to parse JSON response: ${message}\nResponse: ${cut(raw)}`);
  }
}

function asObject(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

abstract class BaseClient {
  protected abstract readonly vendor: AiVendor;
  private readonly apiKey: string;
  private readonly fetch: FetchLike;

  constructor(options: { apiKey: string; fetch: FetchLike }) {
    this.apiKey = options.apiKey;
    this.fetch = options.fetch;
  }

  protected abstract keyHeaders(key: string): Record<string, string>;
  protected abstract send(prompt: string, options: PromptOptions): Promise<PromptAnswer>;
  /** The detail of an error answer. */
  protected abstract errorDetail(body: string): string;

  async prompt(prompt: string, options: PromptOptions): Promise<PromptAnswer> {
    return this.send(prompt, options);
  }

  async promptJSON(prompt: string, options: PromptOptions): Promise<{ data: unknown; usage: Usage }> {
    const system = options.system ? `${options.system}\n\nIMPORTANT: ${JSON_ONLY}` : JSON_ONLY;
    const answer = await this.send(prompt, { ...options, system });
    return { data: parseJsonAnswer(answer.text), usage: answer.usage };
  }

  /** Any text with the key taken out, in case a vendor or a transport echoes it. */
  protected scrub(text: string): string {
    return this.apiKey ? text.split(this.apiKey).join('[key]') : text;
  }

  protected async request(method: 'GET' | 'POST', path: string, body?: unknown): Promise<{ status: number; ok: boolean; text: string }> {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, REQUEST_TIMEOUT_MS);
    try {
      const response = await this.fetch(`${HOSTS[this.vendor]}${path}`, {
        method,
        headers: { ...this.keyHeaders(this.apiKey), ...(body !== undefined && { 'Content-Type': 'application/json' }) },
        ...(body !== undefined && { body: JSON.stringify(body) }),
        signal: controller.signal,
      });
      const text = await readBounded(response, controller);
      return { status: response.status, ok: response.ok, text };
    } catch (error) {
      if (timedOut) throw new Error(`Request timeout after ${REQUEST_TIMEOUT_MS}ms`);
      throw new Error(this.scrub(cut(error instanceof Error ? error.message : String(error))));
    } finally {
      clearTimeout(timer);
    }
  }

  protected async call(path: string, body: unknown, model: string): Promise<Record<string, unknown>> {
    const answer = await this.request('POST', path, body);
    if (!answer.ok) throw new AiServiceError(this.errorText(answer.status, answer.text, model), answer.status);
    try {
      return asObject(JSON.parse(answer.text));
    } catch {
      throw new Error(`${VENDOR_NAME[this.vendor]} API answer is not JSON: ${this.scrub(cut(answer.text))}`);
    }
  }

  protected async listed(path: string): Promise<Record<string, unknown>> {
    const answer = await this.request('GET', path);
    if (!answer.ok) throw new AiServiceError(`Failed to fetch models (${answer.status})`, answer.status);
    try {
      return asObject(JSON.parse(answer.text));
    } catch {
      throw new Error(`Failed to fetch models: the answer is not JSON`);
    }
  }

  private errorText(status: number, body: string, model: string): string {
    const text = `${VENDOR_NAME[this.vendor]} API error (${status}): ${this.scrub(cut(this.errorDetail(body)))}`;
    const notFound = status === 404 || /model[^.]*not (?:be )?found|not_found/i.test(body);
    return notFound && model
      ? `${text} (model "${model}": choose another in the settings, ${SETTING_OF[this.vendor]})`
      : text;
  }
}

/** The body as text, at most MAX_ANSWER_BYTES; a larger answer is cancelled and refused. */
async function readBounded(response: Response, controller: AbortController): Promise<string> {
  if (!response.body) return '';
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > MAX_ANSWER_BYTES) {
      await reader.cancel().catch(() => undefined);
      controller.abort();
      throw new Error(`The answer is larger than ${MAX_ANSWER_BYTES} bytes`);
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(bytes);
}

function jsonDetail(body: string, fallbackKey: 'status' | 'type'): string {
  try {
    const error = asObject(asObject(JSON.parse(body)).error);
    const detail = error.message ?? error[fallbackKey];
    if (typeof detail === 'string' && detail !== '') return detail;
  } catch {
    // Not JSON: the body itself is the detail.
  }
  return body;
}

export class ClaudeClient extends BaseClient {
  protected readonly vendor = 'claude' as const;

  protected keyHeaders(key: string) {
    return { 'x-api-key': key, 'anthropic-version': '2023-06-01', 'anthropic-dangerous-direct-browser-access': 'true' };
  }

  protected errorDetail(body: string): string {
    return body;
  }

  protected async send(prompt: string, options: PromptOptions): Promise<PromptAnswer> {
    const answer = await this.call('/v1/messages', {
      model: options.model,
      max_tokens: options.maxTokens,
      messages: [{ role: 'user', content: prompt }],
      temperature: options.temperature,
      ...(options.system && { system: options.system }),
    }, options.model);
    const blocks = Array.isArray(answer.content) ? answer.content.map(asObject) : [];
    const usage = asObject(answer.usage);
    return {
      text: blocks.filter((b) => b.type === 'text').map((b) => String(b.text ?? '')).join('\n'),
      usage: { inputTokens: Number(usage.input_tokens ?? 0), outputTokens: Number(usage.output_tokens ?? 0) },
    };
  }

  async listModels(): Promise<{ id: string; display_name?: string }[]> {
    const models: { id: string; display_name?: string }[] = [];
    let after = '';
    for (;;) {
      const page = await this.listed(`/v1/models?limit=1000${after && `&after_id=${encodeURIComponent(after)}`}`);
      const data = Array.isArray(page.data) ? (page.data as { id: string; display_name?: string }[]) : [];
      models.push(...data);
      if (page.has_more !== true || typeof page.last_id !== 'string' || page.last_id === after) return models;
      after = page.last_id;
    }
  }
}

export interface GeminiModel {
  name: string;
  displayName?: string;
  supportedGenerationMethods?: string[];
}

export class GeminiClient extends BaseClient {
  protected readonly vendor = 'gemini' as const;

  protected keyHeaders(key: string) {
    return { 'x-goog-api-key': key };
  }

  protected errorDetail(body: string): string {
    return jsonDetail(body, 'status');
  }

  protected async send(prompt: string, options: PromptOptions): Promise<PromptAnswer> {
    const answer = await this.call(`/v1beta/models/${encodeURIComponent(options.model)}:generateContent`, {
      contents: [{ role: 'user', parts: [{ text: prompt }] }],
      generationConfig: { temperature: options.temperature, maxOutputTokens: options.maxTokens },
      ...(options.system && { systemInstruction: { parts: [{ text: options.system }] } }),
    }, options.model);
    const candidate = Array.isArray(answer.candidates) ? asObject(answer.candidates[0]) : {};
    const parts = asObject(candidate.content).parts;
    const usage = asObject(answer.usageMetadata);
    return {
      text: Array.isArray(parts) ? parts.map((p) => String(asObject(p).text ?? '')).join('\n') : '',
      usage: { inputTokens: Number(usage.promptTokenCount ?? 0), outputTokens: Number(usage.candidatesTokenCount ?? 0) },
    };
  }

  async listModels(): Promise<GeminiModel[]> {
    const models: GeminiModel[] = [];
    const seen = new Set<string>();
    let token = '';
    for (;;) {
      const page = await this.listed(`/v1beta/models?pageSize=1000${token && `&pageToken=${encodeURIComponent(token)}`}`);
      if (Array.isArray(page.models)) models.push(...(page.models as GeminiModel[]));
      const next = page.nextPageToken;
      // A token seen before would page forever.
      if (typeof next !== 'string' || next === '' || seen.has(next)) return models;
      seen.add(next);
      token = next;
    }
  }
}

export class OpenAIClient extends BaseClient {
  protected readonly vendor = 'openai' as const;

  protected keyHeaders(key: string) {
    return { Authorization: `Bearer ${key}` };
  }

  protected errorDetail(body: string): string {
    return jsonDetail(body, 'type');
  }

  protected async send(prompt: string, options: PromptOptions): Promise<PromptAnswer> {
    const answer = await this.call('/v1/chat/completions', {
      model: options.model,
      messages: [...(options.system ? [{ role: 'system', content: options.system }] : []), { role: 'user', content: prompt }],
      temperature: options.temperature,
      // Current models refuse max_tokens.
      max_completion_tokens: options.maxTokens,
    }, options.model);
    const choice = Array.isArray(answer.choices) ? asObject(answer.choices[0]) : {};
    const usage = asObject(answer.usage);
    const content = asObject(choice.message).content;
    return {
      text: typeof content === 'string' ? content : '',
      usage: { inputTokens: Number(usage.prompt_tokens ?? 0), outputTokens: Number(usage.completion_tokens ?? 0) },
    };
  }

  async listModels(): Promise<{ id: string }[]> {
    const page = await this.listed('/v1/models');
    return Array.isArray(page.data) ? (page.data as { id: string }[]) : [];
  }
}
