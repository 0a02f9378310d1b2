// Lists the models a vendor offers for a key, through the shell's HTTP module (its allow-list
// admits the vendors' API hosts). The key travels in a header, never in the address.
import { fetch } from '../../shell';
import type { GeminiModel, OpenAIModel } from './models';

const TIMEOUT_MS = 60_000;

async function getJson<T>(url: string, headers: Record<string, string>): Promise<T> {
  const response = await fetch(url, { headers, signal: AbortSignal.timeout(TIMEOUT_MS) });
  if (!response.ok) throw new Error(`Failed to fetch models (${response.status})`);
  return (await response.json()) as T;
}

export async function listGeminiModels(apiKey: string): Promise<GeminiModel[]> {
  const reply = await getJson<{ models?: GeminiModel[] }>('https://generativelanguage.googleapis.com/v1beta/models', {
    'x-goog-api-key': apiKey,
  });
  return reply.models ?? [];
}

export async function listOpenAIModels(apiKey: string): Promise<OpenAIModel[]> {
  const reply = await getJson<{ data?: OpenAIModel[] }>('https://api.openai.com/v1/models', {
    Authorization: `Bearer ${apiKey}`,
  });
  return reply.data ?? [];
}
