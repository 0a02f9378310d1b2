// The model each vendor is asked when the settings name none. Vendors retire model ids, so these
// are build settings (VITE_TESSAROKE_CLAUDE_MODEL, VITE_TESSAROKE_OPENAI_MODEL,
// VITE_TESSAROKE_GEMINI_MODEL); outside a Vite build the defaults hold.
export type AiVendor = 'claude' | 'gemini' | 'openai';

const env: Record<string, string | undefined> = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};

export const DEFAULT_MODELS: Record<AiVendor, string> = {
  claude: env.VITE_TESSAROKE_CLAUDE_MODEL || 'claude-3-5-sonnet-20241022',
  openai: env.VITE_TESSAROKE_OPENAI_MODEL || 'gpt-4o-mini',
  gemini: env.VITE_TESSAROKE_GEMINI_MODEL || 'gemini-2.0-flash-lite',
};
