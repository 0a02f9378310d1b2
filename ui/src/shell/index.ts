// The front end's only way to the back end: commands and events, over whichever transport this page has.
export { invoke } from './core';
export type { InvokeArgs } from './transport';
export { emit, emitTo, listen, once } from './event';
export type { Event, EventCallback, UnlistenFn } from './event';
export { getIdentifier, getName, getVersion } from './app';
export { getTheme, setTheme } from './window';
export type { Theme } from './window';
export * from './commands';
export type * from './records';
export { closeDatabase, executeStatement, loadDatabase, selectRows } from './sql';
export type { ExecuteResult } from './sql';
export { relaunch } from './process';
export { check as checkForUpdate, Update } from './updater';
export type { DownloadEvent } from './updater';
