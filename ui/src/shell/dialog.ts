// The shell's native dialogs. Without a display (browser mode on a headless machine) they
// reject with a clear error, so every page that offers a chooser also takes a typed path.
import { invoke } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

/** The chosen path (a list with `multiple`), or null when the chooser was closed without a choice. */
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions): Promise<string | null>;
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

export const save = (options: SaveDialogOptions = {}) => invoke<string | null>('plugin:dialog|save', { options });

export async function message(text: string, options: Omit<MessageDialogOptions, 'cancelLabel'> = {}): Promise<void> {
  await invoke<null>('plugin:dialog|message', { message: text, ...options });
}

/** Yes or No. */
export const ask = (text: string, options: MessageDialogOptions = {}) =>
  invoke<boolean>('plugin:dialog|ask', { message: text, ...options });

/** OK or Cancel. */
export const confirm = (text: string, options: MessageDialogOptions = {}) =>
  invoke<boolean>('plugin:dialog|confirm', { message: text, ...options });
