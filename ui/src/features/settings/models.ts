// The model choices the settings page offers: the vendor's own list, filtered, or fixed defaults.

export interface ModelOption {
  value: string;
  label: string;
}

export interface GeminiModel {
  name: string;
  displayName: string;
  supportedGenerationMethods?: string[];
}

export interface OpenAIModel {
  id: string;
}

export const GEMINI_DEFAULT_MODEL = 'gemini-2.0-flash';
export const OPENAI_DEFAULT_MODEL = 'gpt-4o-mini';

export const GEMINI_FIXED_OPTIONS: ModelOption[] = [
  { value: 'gemini-2.0-flash', label: 'Gemini 2.0 Flash (Default)' },
  { value: 'gemini-2.0-flash-lite', label: 'Gemini 2.0 Flash Lite' },
  { value: 'gemini-1.5-pro', label: 'Gemini 1.5 Pro' },
  { value: 'gemini-1.5-flash', label: 'Gemini 1.5 Flash' },
];

export const OPENAI_FIXED_OPTIONS: ModelOption[] = [
  { value: 'gpt-4o-mini', label: 'GPT-4o Mini (Default)' },
  { value: 'gpt-4o', label: 'GPT-4o' },
  { value: 'gpt-4-turbo', label: 'GPT-4 Turbo' },
  { value: 'gpt-3.5-turbo', label: 'GPT-3.5 Turbo' },
];

const OPENAI_EXCLUDED = ['instruct', 'vision', 'audio', 'realtime', 'codex', '0125', '0613', '0314', '0301'];

export function geminiOptions(models: GeminiModel[]): ModelOption[] {
  const usable = models
    .filter((model) => model.supportedGenerationMethods?.includes('generateContent'))
    .map((model) => ({ value: model.name.replace(/^models\//, ''), label: model.displayName }));
  return usable.length > 0 ? usable : GEMINI_FIXED_OPTIONS;
}

export function openaiOptions(models: OpenAIModel[]): ModelOption[] {
  const usable = models
    .filter(({ id }) => {
      const lower = id.toLowerCase();
      return lower.startsWith('gpt-') && !OPENAI_EXCLUDED.some((word) => lower.includes(word));
    })
    .map(({ id }) => ({ value: id, label: id }));
  return usable.length > 0 ? usable : OPENAI_FIXED_OPTIONS;
}

/** The stored model when the list has it, else the default when it has that, else the list's first. */
export function shownModel(options: ModelOption[], stored: string | undefined, fallback: string): string {
  const wanted = stored ?? fallback;
  if (options.some((option) => option.value === wanted)) return wanted;
  return options[0]?.value ?? wanted;
}
