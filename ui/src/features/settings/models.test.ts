import { describe, expect, it } from 'vitest';
import { GEMINI_FIXED_OPTIONS, geminiOptions, OPENAI_FIXED_OPTIONS, openaiOptions, shownModel } from './models';

describe('model lists', () => {
  it('Gemini keeps generating models in the vendor order, without the "models/" prefix', () => {
    expect(
      geminiOptions([
        { name: 'models/gemini-2.5-pro', displayName: 'Gemini 2.5 Pro', supportedGenerationMethods: ['generateContent'] },
        { name: 'models/embedding-001', displayName: 'Embedding', supportedGenerationMethods: ['embedContent'] },
        { name: 'models/aqa', displayName: 'AQA' },
        { name: 'models/gemini-2.0-flash', displayName: 'Gemini 2.0 Flash', supportedGenerationMethods: ['countTokens', 'generateContent'] },
      ]),
    ).toEqual([
      { value: 'gemini-2.5-pro', label: 'Gemini 2.5 Pro' },
      { value: 'gemini-2.0-flash', label: 'Gemini 2.0 Flash' },
    ]);
  });

  it('OpenAI keeps chat models and drops the excluded families', () => {
    const ids = ['gpt-4o', 'GPT-4.1-mini', 'gpt-3.5-turbo-instruct', 'gpt-4-vision-preview', 'gpt-4o-audio-preview',
      'gpt-4o-realtime', 'gpt-5-codex', 'gpt-3.5-turbo-0125', 'gpt-4-0613', 'gpt-4-0314', 'gpt-3.5-turbo-0301',
      'o1-mini', 'dall-e-3', 'text-embedding-3-small'];
    expect(openaiOptions(ids.map((id) => ({ id })))).toEqual([
      { value: 'gpt-4o', label: 'gpt-4o' },
      { value: 'GPT-4.1-mini', label: 'GPT-4.1-mini' },
    ]);
  });

  it.each([
    ['Gemini with nothing loaded', geminiOptions([]), GEMINI_FIXED_OPTIONS],
    ['Gemini with nothing usable', geminiOptions([{ name: 'models/e', displayName: 'E', supportedGenerationMethods: [] }]), GEMINI_FIXED_OPTIONS],
    ['OpenAI with nothing usable', openaiOptions([{ id: 'whisper-1' }]), OPENAI_FIXED_OPTIONS],
  ])('%s: the fixed options', (_name, options, fixed) => expect(options).toEqual(fixed));
});

describe('the model a select shows', () => {
  const loaded = [
    { value: 'gemini-2.5-pro', label: 'Gemini 2.5 Pro' },
    { value: 'gemini-2.0-flash', label: 'Gemini 2.0 Flash' },
  ];
  it.each<[string, typeof loaded, string | undefined, string]>([
    ['nothing stored, fixed list: the default', GEMINI_FIXED_OPTIONS, undefined, 'gemini-2.0-flash'],
    ['the stored model when listed', loaded, 'gemini-2.5-pro', 'gemini-2.5-pro'],
    ['a stored model the list lacks: the first entry', loaded, 'gemini-1.0-old', 'gemini-2.5-pro'],
    ['nothing stored: the default when listed', loaded, undefined, 'gemini-2.0-flash'],
  ])('%s', (_name, options, stored, expected) => expect(shownModel(options, stored, 'gemini-2.0-flash')).toBe(expected));
});
