import { describe, expect, it } from 'vitest';
import { activeFormOf } from './activeForm';
import { ClaudeCodeTaskExtractor, extractTodos } from './extract';
import { groupTodoLists, listKey, showsTodosTab } from './lists';
import type { Todo, TodoUpdate } from './types';

// Canonical lines as the converters write them: one content block per assistant line.
const SESSION = '7c1e2a4b-0d3f-4b6a-9e8d-1f2a3b4c5d6e';
let n = 0;
const line = (type: 'user' | 'assistant', time: string, content: unknown[], extra: object = {}) =>
  JSON.stringify({
    uuid: `u${++n}`,
    timestamp: `2026-01-02T10:${time}.000Z`,
    type,
    sessionId: SESSION,
    provider: 'claude-code',
    message: { role: type, content },
    ...extra,
  });
const call = (time: string, id: string, name: string, input: unknown) =>
  line('assistant', time, [{ type: 'tool_use', id, name, input }]);
const result = (time: string, id: string, content: unknown, extra: object = {}) =>
  line('user', time, [{ type: 'tool_result', tool_use_id: id, content }], extra);
const todoWrite = (time: string, id: string, todos: Todo[]) => call(time, id, 'TodoWrite', { todos });
const contents = (updates: TodoUpdate[]) => updates.map((update) => update.todos.map((t) => `${t.content}:${t.status}`));

describe('activeFormOf', () => {
  it.each([
    ['Summarize the logs', 'Summarizing the logs'],
    ['Fix the test', 'Fixing the test'],
    ['Add a flag', 'Adding a flag'],
    ['Run the build', 'Running the build'],
    ['Debug it', 'Debugging it'],
    ['Split the file', 'Splitting the file'],
    ['Format sources', 'Formatting sources'],
    ['Backup the database', 'Backing up the database'],
    ['Upload', 'Uploading'],
    ['fix the test', 'fix the test'],
    ['update the docs now', 'updating the docs now'],
    ['Tidy the imports', 'Tidying the imports'],
    ['Squeeze', 'Squeezing'],
    ['Translate', 'Translating'],
    ['Try it', 'Try it'],
  ])('%s', (step, expected) => {
    expect(activeFormOf(step)).toBe(expected);
  });
});

describe('listKey', () => {
  const update = (content?: string): TodoUpdate => ({
    id: 'x',
    timestamp: '',
    messageIndex: 1,
    todos: content === undefined ? [] : [{ content, status: 'pending' }],
  });
  // The same hash with the 32-bit wrap spelled out.
  const reference = (text: string) => {
    let h = 0n;
    for (let i = 0; i < text.length; i += 1) h = BigInt.asIntN(32, h * 31n + BigInt(text.charCodeAt(i)));
    return (h < 0n ? -h : h).toString(36);
  };

  it.each([
    ['no to-dos', undefined, 'empty'],
    ['one letter', 'a', '2p'],
    ['a text whose hash wraps past 32 bits', 'Write the migration for the sessions table', reference('Write the migration for the sessions table')],
    ['UTF-16 units, not code points', 'Ship 🚀', reference('Ship 🚀')],
  ])('%s', (_name, content, expected) => {
    expect(listKey(update(content))).toBe(expected);
  });
});

describe('extractTodos', () => {
  it('reads TodoWrite calls, and prefers them over plan updates in the same text', () => {
    const text = [
      line('user', '00:00', [{ type: 'text', text: 'fix the test' }]),
      'not json',
      todoWrite('00:01', 'toolu_1', [{ content: 'Run tests', status: 'in_progress', activeForm: 'Running tests' }]),
      call('00:02', 'call_2', 'update_plan', { plan: [{ step: 'Fix the test', status: 'pending' }] }),
    ].join('\n');
    const updates = extractTodos(text);
    expect(updates).toEqual([
      {
        id: 'toolu_1',
        timestamp: '2026-01-02T10:00:01.000Z',
        todos: [{ content: 'Run tests', status: 'in_progress', activeForm: 'Running tests' }],
        messageIndex: 2,
      },
    ]);
  });

  it('reads plan updates given as an object or as JSON text', () => {
    const plan = { plan: [{ step: 'Inspect the parser', status: 'in_progress' }] };
    const text = [call('00:01', 'call_1', 'update_plan', plan), call('00:02', 'call_2', 'update_plan', JSON.stringify(plan)), call('00:03', 'call_3', 'update_plan', '{broken')].join('\n');
    const updates = extractTodos(text);
    expect(updates.map((u) => u.todos)).toEqual([
      [{ content: 'Inspect the parser', status: 'in_progress', activeForm: 'Inspecting the parser' }],
      [{ content: 'Inspect the parser', status: 'in_progress', activeForm: 'Inspecting the parser' }],
    ]);
  });

  it('rebuilds the list from TaskCreate and TaskUpdate calls', () => {
    const text = [
      call('01:00', 'toolu_a', 'TaskCreate', { subject: 'Write parser', description: 'd', activeForm: 'Writing parser' }),
      result('01:01', 'toolu_a', 'Task #1 created successfully: Write parser', { toolUseResult: { task: { id: '1', subject: 'Write parser' } } }),
      call('01:02', 'toolu_b', 'TaskCreate', { subject: 'Add tests', description: 'd' }),
      // Without the structured record the id is read from the text.
      result('01:03', 'toolu_b', [{ type: 'text', text: 'Task #2 created successfully: Add tests' }]),
      call('01:04', 'toolu_c', 'TaskCreate', { subject: 'Scratch', description: 'd' }),
      result('01:05', 'toolu_c', 'Task #3 created successfully: Scratch'),
      call('01:06', 'toolu_d', 'TaskUpdate', { taskId: '1', status: 'in_progress' }),
      call('01:07', 'toolu_e', 'TaskUpdate', { taskId: '3', status: 'deleted' }),
      call('01:08', 'toolu_f', 'TaskUpdate', { taskId: '1', status: 'completed', subject: 'Write the parser' }),
      call('01:09', 'toolu_g', 'TaskUpdate', { taskId: '9', status: 'completed' }),
    ].join('\n');
    const updates = extractTodos(text);
    expect(updates.map((u) => u.id)).toEqual(['toolu_a', 'toolu_b', 'toolu_c', 'toolu_d', 'toolu_e', 'toolu_f']);
    expect(contents(updates).at(-1)).toEqual(['Write the parser:completed', 'Add tests:pending']);
    expect(contents(updates)[4]).toEqual(['Write parser:in_progress', 'Add tests:pending']);
    expect(updates[3]!.todos[0]).toEqual({ content: 'Write parser', status: 'in_progress', activeForm: 'Writing parser' });
    // Earlier updates keep the state they had.
    expect(contents(updates)[0]).toEqual(['Write parser:pending']);
  });

  it('task calls count only when no TodoWrite or plan update exists', () => {
    const text = [
      call('01:00', 'toolu_a', 'TaskCreate', { subject: 'A', description: 'd' }),
      todoWrite('01:01', 'toolu_t', [{ content: 'B', status: 'pending' }]),
    ].join('\n');
    expect(contents(extractTodos(text))).toEqual([['B:pending']]);
    expect(ClaudeCodeTaskExtractor.extractTodos(text)).toHaveLength(1);
  });

  it('empty text gives nothing', () => {
    expect(extractTodos('')).toEqual([]);
    expect(extractTodos(null)).toEqual([]);
  });
});

describe('groupTodoLists', () => {
  const text = [
    todoWrite('00:00', 't1', [{ content: 'Plan', status: 'in_progress', activeForm: 'Planning' }, { content: 'Ship', status: 'pending', activeForm: 'Shipping' }]),
    todoWrite('00:30', 't2', [{ content: 'Plan', status: 'completed', activeForm: 'Planning' }, { content: 'Ship', status: 'completed', activeForm: 'Shipping' }, { content: 'Extra', status: 'pending', activeForm: 'x' }]),
    todoWrite('05:00', 't3', [{ content: 'Review', status: 'pending', activeForm: 'Reviewing' }, { content: 'Plan', status: 'completed', activeForm: 'Planning' }]),
  ].join('\n');
  const lists = groupTodoLists(extractTodos(text));

  it('groups by the first to-do, newest list first, showing the later update', () => {
    expect(lists.map((list) => list.updates.map((u) => u.id))).toEqual([['t3'], ['t1', 't2']]);
    expect(lists[1]!.enrichedTodos.map((t) => t.content)).toEqual(['Plan', 'Ship', 'Extra']);
    expect([lists[1]!.firstSeen, lists[1]!.lastSeen]).toEqual(['2026-01-02T10:00:00.000Z', '2026-01-02T10:00:30.000Z']);
  });

  it('takes times from every list and gives no duration without a start', () => {
    const [plan, ship] = lists[1]!.enrichedTodos;
    expect(plan).toMatchObject({ startTime: '2026-01-02T10:00:00.000Z', endTime: '2026-01-02T10:00:30.000Z', durationMs: 30_000 });
    expect(ship).toMatchObject({ endTime: '2026-01-02T10:00:30.000Z' });
    expect(ship!.durationMs).toBeUndefined();
    // "Plan" in the newer list still has its times from the older one.
    expect(lists[0]!.enrichedTodos[1]).toMatchObject({ durationMs: 30_000 });
  });

  it('decides whether the Todos tab shows', () => {
    expect(showsTodosTab(false, text)).toBe(true);
    expect(showsTodosTab(true, '')).toBe(true);
    expect(showsTodosTab(false, line('user', '00:00', [{ type: 'text', text: 'hi' }]))).toBe(false);
  });
});
