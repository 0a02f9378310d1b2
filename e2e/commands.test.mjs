import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ipc, openAppPage } from './support.mjs';

const WAIT_MS = 15_000;

describe('application commands in browser mode', { timeout: 120_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => ({ app, page, close } = await openAppPage(WAIT_MS)));
  after(() => close?.());

  const call = (command, args = {}) => ipc(page, command, args, app.token);

  it('loads the defaults, saves a provider configuration and loads it back', async () => {
    const defaults = await call('load_provider_config_command', { providerId: 'codex' });
    assert.equal(defaults.status, 200);
    // Key order is part of the reply.
    assert.equal(
      JSON.stringify(defaults.body),
      '{"enabled":false,"homeDirectory":"","projectSelection":"ALL","selectedProjects":[],"lastScanned":null,"syncMode":"Nothing"}',
    );

    const config = {
      enabled: true,
      homeDirectory: '~/.codex',
      projectSelection: 'SELECTED',
      selectedProjects: ['web', 'api'],
      lastScanned: '2025-03-07T10:00:00Z',
      syncMode: 'Transcript and Metrics',
    };
    assert.deepEqual(await call('save_provider_config_command', { providerId: 'codex', config }), {
      status: 200,
      body: null,
    });
    const loaded = await call('load_provider_config_command', { providerId: 'codex' });
    assert.equal(loaded.status, 200);
    assert.deepEqual(loaded.body, config);

    const file = path.join(app.home, '.tessaroke', 'providers', 'codex.json');
    assert.deepEqual(JSON.parse(await readFile(file, 'utf8')), config);
    assert.equal((await stat(file)).mode & 0o777, 0o600);
  });

  it('refuses a bad record and an unknown provider id with their texts', async () => {
    const missing = await call('save_provider_config_command', {
      providerId: 'codex',
      config: { homeDirectory: '', projectSelection: 'ALL', selectedProjects: [] },
    });
    assert.equal(missing.status, 400);
    assert.match(missing.body, /^invalid args `config` for command `save_provider_config_command`: .*enabled/);

    const unknown = await call('load_provider_config_command', { providerId: '../config' });
    assert.deepEqual(unknown, { status: 400, body: 'Unsupported provider: ../config' });
  });

  it('reads a provider log newest first, limited to maxLines', async () => {
    // The page checks for updates once at start and records it here; wait until that is over.
    const ended = ['Update available', 'No update available - app is up to date', 'Failed to check for updates'];
    const pageRecords = async () => (await call('get_provider_logs', { provider: 'updater' })).body;
    for (let i = 0; i < 100 && !(await pageRecords()).some((entry) => ended.includes(entry.message)); i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const before = (await pageRecords()).length;
    for (const message of ['Checking for updates', 'Update found']) {
      assert.deepEqual(await call('log_updater_event_command', { level: 'INFO', message }), {
        status: 200,
        body: null,
      });
    }

    const all = await call('get_provider_logs', { provider: 'updater' });
    assert.equal(all.status, 200);
    assert.equal(all.body.length, before + 2);
    assert.deepEqual(
      all.body.slice(0, 2).map((entry) => entry.message),
      ['Update found', 'Checking for updates'],
    );
    assert.deepEqual(Object.keys(all.body[0]), ['timestamp', 'level', 'provider', 'message', 'details']);
    assert.equal(all.body[0].provider, 'updater');
    assert.equal(all.body[0].details, null);

    const newest = await call('get_provider_logs', { provider: 'updater', maxLines: 1 });
    assert.deepEqual(
      newest.body.map((entry) => entry.message),
      ['Update found'],
    );

    assert.deepEqual(await call('get_provider_logs', { provider: '../config' }), {
      status: 400,
      body: 'Unknown log: ../config',
    });
    assert.deepEqual(await call('get_provider_logs', { maxLines: 1 }), {
      status: 400,
      body: 'invalid args `provider` for command `get_provider_logs`: command get_provider_logs missing required key provider',
    });
  });
});
