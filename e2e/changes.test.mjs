// The session tabs on a recorded session: a running Claude Code watcher records a session
// across a commit in a git working folder, with a context file the session read twice and a
// to-do list; a second session, started after that commit, keeps its list as task calls and
// sees the uncommitted changes that follow.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { listenForSessionUpdated, makeRepository, sessionRow, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage, skipTour } from './support.mjs';

const DB = 'sqlite:tessaroke.db';
const WAIT_MS = 20_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const TODO_SESSION = '3f6c1d2e-8a4b-4c5d-9e6f-7a8b9c0d1e2f';
const TASK_SESSION = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';

async function shot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  for (const theme of ['tessaroke-light', 'tessaroke-dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    // Colours ease over a moment after the switch.
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(ARTIFACTS, `changes-${name}-${theme.replace('tessaroke-', '')}.png`), fullPage: true });
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'tessaroke-light'));
}

describe('the session tabs', { timeout: 240_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;
  let git;
  let projectDir;
  let uuid = 0;

  // Real-shaped Claude Code lines of one session, one block each.
  const entry = (sessionId, type, content, extra = {}) => ({
    parentUuid: null,
    isSidechain: false,
    userType: 'external',
    cwd: workdir,
    sessionId,
    version: '2.1.20',
    gitBranch: 'main',
    type,
    message: type === 'assistant' ? { model: 'claude-opus-4-5', id: `msg_${++uuid}`, type: 'message', role: 'assistant', content } : { role: 'user', content },
    uuid: `00000000-0000-4000-8000-${String(++uuid).padStart(12, '0')}`,
    timestamp: new Date(Date.now() - 3_600_000 + uuid * 1000).toISOString(),
    ...extra,
  });
  const toolUse = (sessionId, id, name, input) => entry(sessionId, 'assistant', [{ type: 'tool_use', id, name, input }]);
  const todoWrite = (id, writing, testing) =>
    toolUse(TODO_SESSION, id, 'TodoWrite', {
      todos: [
        { content: 'Write the greeting module', status: writing, activeForm: 'Writing the greeting module' },
        { content: 'Add a test', status: testing, activeForm: 'Adding a test' },
      ],
    });
  const toolResult = (sessionId, id, content, extra) =>
    entry(sessionId, 'user', [{ tool_use_id: id, type: 'tool_result', content }], extra);

  /** Appends the lines and waits until the row shows the session's latest commit. */
  async function record(sessionId, lines, commit) {
    await listenForSessionUpdated(page, app.token, sessionId, WAIT_MS, 'changesEvent');
    await appendFile(path.join(projectDir, `${sessionId}.jsonl`), lines.map((line) => `${JSON.stringify(line)}\n`).join(''));
    await page.evaluate(() => window.changesEvent);
    for (let attempt = 0; attempt < 100; attempt++) {
      const rows = await sessionRow(page, app.token, DB, sessionId);
      if (rows.body[0]?.latest_commit_hash === commit) return;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.fail(`the row of ${sessionId} never showed commit ${commit}`);
  }

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));
    await page.setViewportSize({ width: 1280, height: 900 });
    // Before every page load: the first page's own tour would otherwise store itself as unfinished.
    await skipTour(page);
    let head;
    ({ workdir, head } = await makeRepository(app.home, 'demo'));
    git = (...args) =>
      execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], { cwd: workdir }).toString().trim();
    await writeFile(path.join(workdir, 'CLAUDE.md'), '# Demo\n\n## Rules\n- Run the tests before committing\n');
    await mkdir(path.join(workdir, '.claude', 'commands'), { recursive: true });
    await writeFile(
      path.join(workdir, '.claude', 'commands', 'review.md'),
      '---\nname: review\ndescription: Review the staged change\n---\n# Review\n\nRead the diff and list the risks.\n',
    );
    await writeFile(path.join(workdir, '.claude', 'settings.json'), '{\n  "permissions": { "allow": ["Bash(npm test)"] }\n}\n');
    git('add', 'CLAUDE.md', '.claude');
    git('commit', '-q', '-m', 'context');
    head = git('rev-parse', 'HEAD');

    projectDir = path.join(app.home, '.claude', 'projects', '-work-demo');
    await mkdir(projectDir, { recursive: true });
    await writeProviderConfig(app.home, 'claude-code', '~/.claude');
    assert.equal((await ipc(page, 'start_claude_watcher', { projects: [] }, app.token)).status, 200);

    // Append, commit, append: the session's first commit is the head before, its latest the commit.
    const claudeMd = path.join(workdir, 'CLAUDE.md');
    await record(
      TODO_SESSION,
      [
        entry(TODO_SESSION, 'user', 'Add a greeting module'),
        toolUse(TODO_SESSION, 'toolu_r1', 'Read', { file_path: claudeMd }),
        todoWrite('toolu_t1', 'in_progress', 'pending'),
      ],
      head,
    );
    await mkdir(path.join(workdir, 'src'));
    await writeFile(path.join(workdir, 'src', 'greet.ts'), "export function greet(name: string): string {\n  return `Hello, ${name}!`;\n}\n");
    await writeFile(path.join(workdir, 'README.md'), '# demo\n\nSays hello.\n');
    git('add', '.');
    git('commit', '-q', '-m', 'greeting');
    const commit = git('rev-parse', 'HEAD');
    await record(
      TODO_SESSION,
      [
        toolUse(TODO_SESSION, 'toolu_r2', 'Read', { file_path: claudeMd }),
        todoWrite('toolu_t2', 'completed', 'in_progress'),
      ],
      commit,
    );

    // Uncommitted changes after the commit, which the second session sees.
    await writeFile(path.join(workdir, 'README.md'), '# demo\n\nSays hello, politely.\n');
    await writeFile(path.join(workdir, 'notes.txt'), 'try a farewell next\n');
    await record(
      TASK_SESSION,
      [
        entry(TASK_SESSION, 'user', 'Plan the farewell'),
        toolUse(TASK_SESSION, 'toolu_c1', 'TaskCreate', { subject: 'Sketch the farewell', description: 'd', activeForm: 'Sketching the farewell' }),
        toolResult(TASK_SESSION, 'toolu_c1', 'Task #1 created successfully: Sketch the farewell', { toolUseResult: { task: { id: '1', subject: 'Sketch the farewell' } } }),
        toolUse(TASK_SESSION, 'toolu_c2', 'TaskCreate', { subject: 'Drop the old banner', description: 'd' }),
        toolResult(TASK_SESSION, 'toolu_c2', 'Task #2 created successfully: Drop the old banner'),
        toolUse(TASK_SESSION, 'toolu_c3', 'TaskCreate', { subject: 'Write the farewell test', description: 'd', activeForm: 'Writing the farewell test' }),
        toolResult(TASK_SESSION, 'toolu_c3', 'Task #3 created successfully: Write the farewell test'),
        toolUse(TASK_SESSION, 'toolu_u1', 'TaskUpdate', { taskId: '1', status: 'completed' }),
        toolUse(TASK_SESSION, 'toolu_u2', 'TaskUpdate', { taskId: '2', status: 'deleted' }),
        toolUse(TASK_SESSION, 'toolu_u3', 'TaskUpdate', { taskId: '3', status: 'in_progress' }),
      ],
      commit,
    );
  });

  after(() => close?.());

  // The viewer opens on its transcript; the tests start from its Changes tab.
  const open = async (sessionId) => {
    await page.goto(new URL(`/sessions/${sessionId}`, app.origin).href);
    await page.getByRole('tab', { name: 'Changes' }).click();
  };

  it('Changes: the committed diff in split and unified mode, with the line counts on other tabs', async () => {
    await open(TODO_SESSION);
    await page.getByText('2 files changed').waitFor();
    assert.equal(await page.getByText('Live Session - Showing All Changes').count(), 0);
    await page.getByRole('button', { name: 'Expand All' }).click();
    await page.locator('.diff-split').first().waitFor();
    await page.getByText('Says hello.').first().waitFor();
    await shot(page, 'split');
    await page.getByRole('button', { name: 'Unified' }).click();
    await page.locator('.diff-unified').first().waitFor();
    await page.locator('.diff-code-insert', { hasText: 'return `Hello, ${name}!`;' }).waitFor();
    await shot(page, 'unified');
    // The README is a later change the working folder holds, not one of the session's commits.
    assert.equal(await page.getByText('Says hello, politely.').count(), 0);
    await page.getByRole('tab', { name: /Context/ }).click();
    await page.getByRole('tab', { name: 'Changes' }).getByText('+5', { exact: true }).waitFor();
  });

  it('Context: the file the session read twice', async () => {
    await page.getByText('Read 2x').waitFor();
    await page.getByText('1 file found').waitFor();
    await page.getByRole('button', { name: /CLAUDE\.md/ }).click();
    await page.getByText('Run the tests before committing').first().waitFor();
    await shot(page, 'context');
  });

  it('Claude: the project configuration files, highlighted once opened', async () => {
    const rows = await ipc(page, 'execute_sql', { sql: 'SELECT project_id FROM agent_sessions WHERE session_id = ?', params: [TODO_SESSION] }, app.token);
    await page.goto(new URL(`/projects/${encodeURIComponent(rows.body[0].project_id)}`, app.origin).href);
    await page.getByRole('tab', { name: /Claude/ }).click();
    await page.getByText('2 files', { exact: true }).waitFor();
    await page.getByText('1 command', { exact: true }).waitFor();
    await page.getByText('1 config file').waitFor();
    await page.getByRole('button', { name: 'Expand All' }).click();
    await page.getByText('Review the staged change').first().waitFor();
    await page.locator('code .token', { hasText: '"permissions"' }).waitFor();
    await shot(page, 'claude');
  });

  it('Todos: the TodoWrite lists', async () => {
    await open(TODO_SESSION);
    await page.getByRole('tab', { name: 'Todos' }).click();
    await page.getByText('1 / 2 completed').waitFor();
    await page.getByText('Adding a test').waitFor();
    await shot(page, 'todos');
  });

  it('Todos: a list kept as TaskCreate and TaskUpdate calls', async () => {
    await open(TASK_SESSION);
    await page.getByRole('tab', { name: 'Todos' }).click();
    await page.getByText('1 / 2 completed').waitFor();
    await page.getByText('Writing the farewell test').waitFor();
    assert.equal(await page.getByText('Drop the old banner').count(), 0);
    await shot(page, 'tasks');
  });

  it('Changes: a session without a commit of its own shows the uncommitted changes', async () => {
    await page.getByRole('tab', { name: /Changes/ }).click();
    await page.getByText('Showing Changes from Session Period').waitFor();
    await page.getByText('2 files changed').waitFor();
    await page.getByRole('button', { name: 'Expand All' }).click();
    await page.getByText('Says hello, politely.').first().waitFor();
    await page.getByText('try a farewell next').first().waitFor();
    await shot(page, 'uncommitted');
  });
});
