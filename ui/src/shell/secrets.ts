// The AI vendor keys in the desktop's secret store. Values are never logged here; a store that
// cannot be reached rejects with a text that says to start a keyring.
import { invoke } from './core';

export type SecretName = 'claude' | 'gemini' | 'openai';

// The back end's text for a desktop without a secret store.
const NO_KEYRING = 'no keyring is running';

// Once the store is known to be missing, the page does not ask again (each ask is a failed request
// and a console error) until a write shows a store is there after all.
let missing: unknown = null;
let inFlight: Promise<unknown> = Promise.resolve();

const isMissingStore = (error: unknown) => typeof error === 'string' && error.includes(NO_KEYRING);

export function getSecret(name: SecretName): Promise<string | null> {
  // One ask at a time, so that the first one tells the others whether there is a store at all.
  const asked = inFlight.then(() => {
    if (missing !== null) throw missing;
    return invoke<string | null>('plugin:secrets|get', { name }).catch((error: unknown) => {
      if (isMissingStore(error)) missing = error;
      throw error;
    });
  });
  inFlight = asked.catch(() => undefined);
  return asked;
}

/** An empty value clears the key. */
export async function setSecret(name: SecretName, value: string): Promise<void> {
  if (value === '') return deleteSecret(name);
  await invoke<null>('plugin:secrets|set', { name, value });
  missing = null;
}

export async function deleteSecret(name: SecretName): Promise<void> {
  await invoke<null>('plugin:secrets|delete', { name });
  missing = null;
}
