// The page's own connection to the local database, opened once through the SQL module, which
// applies the schema migrations before it answers.
import { executeStatement, type ExecuteResult, loadDatabase, selectRows } from '../shell';

export const DATABASE_URL = 'sqlite:tessaroke.db';

export interface Database {
  execute: (query: string, values?: unknown[]) => Promise<ExecuteResult>;
  select: <Row = Record<string, unknown>>(query: string, values?: unknown[]) => Promise<Row[]>;
}

let database: Database | null = null;
let opening: Promise<Database> | null = null;

async function open(): Promise<Database> {
  const url = await loadDatabase(DATABASE_URL);
  return {
    execute: (query, values = []) => executeStatement(url, query, values),
    select: <Row,>(query: string, values: unknown[] = []) => selectRows<Row>(url, query, values),
  };
}

/** Loads on the first call and hands back the same connection afterwards; a failure is not kept. */
export function initializeDatabase(): Promise<Database> {
  if (database) return Promise.resolve(database);
  opening ??= open().then(
    (db) => {
      database = db;
      console.log('✓ Local database initialized successfully');
      return db;
    },
    (error: unknown) => {
      opening = null;
      console.error('Failed to initialize database:', error);
      throw error;
    },
  );
  return opening;
}

export function getDatabase(): Database {
  if (!database) throw new Error('Database not initialized. Call initializeDatabase() first.');
  return database;
}

/** Only for tests: forget the connection. */
export function resetDatabaseForTests(): void {
  database = null;
  opening = null;
}
