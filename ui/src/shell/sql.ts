// The shell's SQL module: the page's own connection to a database file in the application's
// configuration folder, named by a URL such as "sqlite:tessaroke.db". Values are bound, never
// spliced into the statement.
import { invoke } from './core';

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

/** Opens the database once, applying its migrations; answers the URL, which names it from then on. */
export const loadDatabase = (db: string) => invoke<string>('plugin:sql|load', { db });

/** The rows keyed by column name. */
export const selectRows = <Row = Record<string, unknown>>(db: string, query: string, values: unknown[] = []) =>
  invoke<Row[]>('plugin:sql|select', { db, query, values });

export const executeStatement = (db: string, query: string, values: unknown[] = []) =>
  invoke<ExecuteResult>('plugin:sql|execute', { db, query, values });

/** Without a URL every loaded database is closed. */
export async function closeDatabase(db?: string): Promise<void> {
  await invoke<boolean>('plugin:sql|close', db === undefined ? {} : { db });
}
