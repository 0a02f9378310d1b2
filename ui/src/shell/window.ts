import { invoke } from './core';

export type Theme = 'light' | 'dark';

// The application has one window.
const MAIN = 'main';

/** `null` follows the system's appearance. */
export async function setTheme(theme: Theme | null): Promise<void> {
  await invoke<null>('plugin:window|set_theme', { label: MAIN, value: theme });
}

export const getTheme = (): Promise<Theme | null> => invoke<Theme | null>('plugin:window|theme', { label: MAIN });
