// A sub-agent's work as a person sees it in the Transcript tab: set in from the main thread
// under the agent's name, its first prompt the agent's, not a line the person typed.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeRepository, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage, skipTour, shotBothThemes } from './support.mjs';

const WAIT_MS = 30_000;
const SESSION_ID = '5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b';
const AGENT_ID = 'ab81802';

function transcript(cwd) {
  let second = 0;
  const envelope = (uuid, extra = {}) => ({
    parentUuid: null,
    isSidechain: false,
    userType: 'external',
    cwd,
    sessionId: SESSION_ID,
    version: '2.1.14',
    gitBranch: 'main',
    uuid,
    timestamp: new Date(Date.parse('2026-03-03T09:00:00.000Z') + 1000 * second++).toISOString(),
    ...extra,
  });
  const assistant = (uuid, content, extra = {}) => ({
    ...envelope(uuid, extra),
    type: 'assistant',
    message: { model: 'claude-opus-4-5', id: `msg_${uuid}`, type: 'message', role: 'assistant', content, usage: { input_tokens: 9, output_tokens: 20 } },
  });
  const user = (uuid, content, extra = {}) => ({ ...envelope(uuid, extra), type: 'user', message: { role: 'user', content } });
  const side = { isSidechain: true, agentId: AGENT_ID };
  const main = [
    user('u1', 'Find every caller of parseConfig'),
    assistant('a1', [{ type: 'tool_use', id: 'toolu_agent', name: 'Agent', input: { description: 'Find callers', prompt: 'List the callers of parseConfig', subagent_type: 'Explore' } }]),
    {
      ...user('u2', [{ tool_use_id: 'toolu_agent', type: 'tool_result', content: [{ type: 'text', text: 'Found 3 callers.' }, { type: 'text', text: `agentId: ${AGENT_ID}` }] }]),
      toolUseResult: { status: 'completed', agentId: AGENT_ID },
    },
    assistant('a3', [{ type: 'text', text: 'parseConfig has three callers.' }]),
  ];
  const agent = [
    user('s1', 'List the callers of parseConfig', side),
    assistant('s2', [{ type: 'tool_use', id: 'toolu_grep', name: 'Grep', input: { pattern: 'parseConfig(' } }], side),
    user('s3', [{ tool_use_id: 'toolu_grep', type: 'tool_result', content: 'src/a.ts\nsrc/b.ts\nsrc/c.ts' }], side),
    assistant('s4', [{ type: 'text', text: 'Found 3 callers.' }], side),
  ];
  const text = (lines) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
  return { main: text(main), agent: text(agent) };
}

describe('sub-agents in the viewer', { timeout: 300_000 }, () => {
  let app;
  let page;
  let close;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));
    await page.setViewportSize({ width: 1280, height: 900 });
    await skipTour(page);
    await page.reload();
    const { workdir } = await makeRepository(app.home, 'demo');
    const folder = path.join(app.home, '.claude', 'projects', '-work-demo');
    const files = transcript(workdir);
    await mkdir(path.join(folder, SESSION_ID, 'subagents'), { recursive: true });
    await writeFile(path.join(folder, `${SESSION_ID}.jsonl`), files.main);
    await writeFile(path.join(folder, SESSION_ID, 'subagents', `agent-${AGENT_ID}.jsonl`), files.agent);
    await writeProviderConfig(app.home, 'claude-code', '~/.claude');
    const scanned = await ipc(page, 'scan_historical_sessions', { providerId: 'claude-code' }, app.token);
    assert.equal(scanned.status, 200, JSON.stringify(scanned.body));
  });
  after(() => close?.());

  it("draws the agent's work apart, under its name, opening with the agent's prompt", async () => {
    const sent = await ipc(page, 'plugin:event|emit', { event: 'navigate', payload: `/sessions/${SESSION_ID}` }, app.token);
    assert.equal(sent.status, 200);
    await page.waitForURL((url) => url.pathname === `/sessions/${SESSION_ID}`);
    const chain = page.locator('[data-sidechain="Explore: Find callers"]');
    await chain.first().waitFor();
    // The prompt, the search beside its result, the answer: all set apart.
    assert.equal(await chain.count(), 3);
    const prompt = chain.filter({ hasText: 'Agent prompt' });
    await prompt.getByText('List the callers of parseConfig').waitFor();
    assert.equal(await prompt.getByText('User', { exact: true }).count(), 0);
    assert.equal(await chain.filter({ hasText: 'Grep' }).count(), 1);
    // The person's own prompt stays a user line of the main thread.
    const own = page.locator('[data-message-id="u1"]');
    await own.getByText('User', { exact: true }).waitFor();
    assert.equal(await own.locator('xpath=ancestor::*[@data-sidechain]').count(), 0);
    await shotBothThemes(page, 'subagents-viewer');
  });
});
