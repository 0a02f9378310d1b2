// The AI vendor keys in the desktop's secret store. Values are never logged here; a store that
// cannot be reached rejects with a text that says to start a keyring.
import { invoke } from './core';

export type SecretName = 'claude' | 'gemini' | 'openai';

export const getSecret = (name: SecretName) => invoke<string | null>('plugin:secrets|get', { name });

/** An empty value clears the key. */
export async function setSecret(name: SecretName, value: string): Promise<void> {
  if (value === '') return deleteSecret(name);
  await invoke<null>('plugin:secrets|set', { name, value });
}

export async function deleteSecret(name: SecretName): Promise<void> {
  await invoke<null>('plugin:secrets|delete', { name });
}
