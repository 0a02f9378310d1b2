import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage } from './support.mjs';

const DB = 'sqlite:tessaroke.db';
const WAIT_MS = 15_000;

describe('SQL module in browser mode', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => ({ app, page, close } = await openAppPage(WAIT_MS)));
  after(() => close?.());

  const sql = (command, args) => ipc(page, `plugin:sql|${command}`, args, app.token);

  it('the preloaded database is migrated in the config folder and loads by its URL', async () => {
    assert.ok(existsSync(path.join(app.home, '.config', 'com.tessaroke.desktop', 'tessaroke.db')));
    assert.deepEqual(await sql('load', { db: DB }), { status: 200, body: DB });

    const rows = await sql('select', { db: DB, query: 'SELECT COUNT(*) AS n FROM agent_sessions', values: [] });
    assert.deepEqual(rows, { status: 200, body: [{ n: 0 }] });

    const written = await sql('execute', {
      db: DB,
      query:
        'INSERT INTO projects (id, name, github_repo, cwd, type, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)',
      values: ['p1', 'web', null, '/work/web', 'node', 1, 2],
    });
    assert.equal(written.status, 200);
    assert.equal(written.body.rowsAffected, 1);
    assert.equal(typeof written.body.lastInsertId, 'number');

    const joined = await sql('select', {
      db: DB,
      query:
        'SELECT p.name, COUNT(s.id) AS sessions FROM projects p LEFT JOIN agent_sessions s ON s.project_id = p.id GROUP BY p.id',
      values: [],
    });
    assert.deepEqual(joined, { status: 200, body: [{ name: 'web', sessions: 0 }] });
  });

  it('refuses an ATTACH and other statements outside the front end guard', async () => {
    const target = path.join(app.home, 'copy.db');
    const cases = [
      [`ATTACH DATABASE '${target}' AS other`, 'Statement not allowed: ATTACH'],
      [`VACUUM INTO '${target}'`, 'Statement not allowed: VACUUM INTO'],
      ['DROP TABLE agent_sessions', 'Statement not allowed: changing the schema'],
      ['SELECT 1; SELECT 2', 'Statement not allowed: more than one statement in one text'],
      ['BEGIN IMMEDIATE', 'Statement not allowed: a transaction left open'],
      ['PRAGMA locking_mode = EXCLUSIVE', 'Statement not allowed: setting PRAGMA locking_mode'],
      ["SELECT fts3_tokenizer('simple')", 'Statement not allowed: fts3_tokenizer'],
    ];
    for (const [query, error] of cases) {
      assert.deepEqual(await sql('execute', { db: DB, query, values: [] }), { status: 400, body: error }, query);
    }
    assert.equal(existsSync(target), false);
    const still = await sql('select', { db: DB, query: "SELECT name FROM sqlite_master WHERE name = 'agent_sessions'", values: [] });
    assert.deepEqual(still.body, [{ name: 'agent_sessions' }]);
  });

  it('only names a plain file in the config folder', async () => {
    const refused = await sql('load', { db: 'sqlite:../outside.db' });
    assert.deepEqual(refused, {
      status: 400,
      body: 'Invalid database URL: sqlite:../outside.db (expected sqlite:<file name>)',
    });
    assert.equal(existsSync(path.join(app.home, '.config', 'outside.db')), false);
  });
});
