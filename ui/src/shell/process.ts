// The shell's process module: the page may restart the application, never end it.
import { invoke } from './core';

/** Runs the application again in place of this one; rejects with the reason when it cannot. */
export async function relaunch(): Promise<void> {
  await invoke<never>('plugin:process|restart');
}
