// The to-do lists an assistant kept, read from a session's canonical transcript.
import { jsonLines } from '../jsonLines';
import { activeFormOf } from './activeForm';
import type { Todo, TodoExtractor, TodoStatus, TodoUpdate } from './types';

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

function blocksOf(entry: Json, type: string): Json[] {
  if (entry.type !== type || !isObject(entry.message) || !Array.isArray(entry.message.content)) return [];
  return entry.message.content.filter(isObject);
}

/** Every call of the tool `name` in the text, with its line. */
function* toolCalls(text: string, name: string): Generator<{ entry: Json; index: number; block: Json }> {
  for (const { entry, index } of jsonLines(text)) {
    for (const block of blocksOf(entry, 'assistant')) if (block.type === 'tool_use' && block.name === name) yield { entry, index, block };
  }
}

const timestampOf = (entry: Json) => (typeof entry.timestamp === 'string' ? entry.timestamp : '');

export const ClaudeCodeTodoExtractor: TodoExtractor = {
  providerName: 'claude-code',
  extractTodos(text) {
    const updates: TodoUpdate[] = [];
    for (const { entry, index, block } of toolCalls(text, 'TodoWrite')) {
      const todos = isObject(block.input) ? block.input.todos : undefined;
      if (!Array.isArray(todos)) continue;
      updates.push({ id: String(block.id ?? index), timestamp: timestampOf(entry), todos: todos as Todo[], messageIndex: index });
    }
    return updates;
  },
};

function planInput(input: unknown): Json | null {
  if (isObject(input)) return input;
  if (typeof input !== 'string') return null;
  try {
    const parsed: unknown = JSON.parse(input);
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export const CodexTodoExtractor: TodoExtractor = {
  providerName: 'codex',
  extractTodos(text) {
    const updates: TodoUpdate[] = [];
    for (const { entry, index, block } of toolCalls(text, 'update_plan')) {
      const input = planInput(block.input);
      if (!input || !Array.isArray(input.plan)) continue;
      const todos = input.plan.filter(isObject).map((step) => {
        const content = typeof step.step === 'string' ? step.step : '';
        return { content, status: step.status as TodoStatus, activeForm: activeFormOf(content) };
      });
      updates.push({ id: typeof block.id === 'string' ? block.id : String(index), timestamp: timestampOf(entry), todos, messageIndex: index });
    }
    return updates;
  },
};

const CREATED = /Task #(\w+) created successfully/;

/** The id a task's create call was given, from its result line. */
function createdTaskId(entry: Json, result: Json): string | null {
  const fromRecord = isObject(entry.toolUseResult) && isObject(entry.toolUseResult.task) ? entry.toolUseResult.task.id : undefined;
  if (typeof fromRecord === 'string' || typeof fromRecord === 'number') return String(fromRecord);
  const content = result.content;
  const text =
    typeof content === 'string'
      ? content
      : Array.isArray(content)
        ? content.map((part) => (isObject(part) && typeof part.text === 'string' ? part.text : '')).join('\n')
        : '';
  return CREATED.exec(text)?.[1] ?? null;
}

/**
 * Newer Claude Code keeps its list as TaskCreate and TaskUpdate calls. Each call gives one update
 * holding every task known after it; a deleted task leaves the list.
 */
export const ClaudeCodeTaskExtractor: TodoExtractor = {
  providerName: 'claude-code',
  extractTodos(text) {
    const updates: TodoUpdate[] = [];
    // Tasks in creation order, by the create call's id until the result names the task's own.
    const tasks = new Map<string, Todo>();
    const taskByCall = new Map<string, Todo>();
    const taskById = new Map<string, Todo>();
    const snapshot = (entry: Json, id: string, index: number) =>
      updates.push({ id, timestamp: timestampOf(entry), todos: [...tasks.values()].map((task) => ({ ...task })), messageIndex: index });

    for (const { entry, index } of jsonLines(text)) {
      for (const result of blocksOf(entry, 'user')) {
        if (result.type !== 'tool_result' || typeof result.tool_use_id !== 'string') continue;
        const task = taskByCall.get(result.tool_use_id);
        const taskId = task ? createdTaskId(entry, result) : null;
        if (task && taskId) taskById.set(taskId, task);
      }
      for (const block of blocksOf(entry, 'assistant')) {
        if (block.type !== 'tool_use' || !isObject(block.input)) continue;
        const input = block.input;
        const callId = String(block.id ?? index);
        if (block.name === 'TaskCreate') {
          const task: Todo = { content: typeof input.subject === 'string' ? input.subject : '', status: 'pending' };
          if (typeof input.activeForm === 'string') task.activeForm = input.activeForm;
          tasks.set(callId, task);
          taskByCall.set(callId, task);
          snapshot(entry, callId, index);
        } else if (block.name === 'TaskUpdate') {
          const task = taskById.get(String(input.taskId));
          if (!task) continue;
          if (typeof input.subject === 'string') task.content = input.subject;
          if (typeof input.activeForm === 'string') task.activeForm = input.activeForm;
          if (input.status === 'deleted') {
            for (const [key, value] of tasks) if (value === task) tasks.delete(key);
          } else if (input.status === 'pending' || input.status === 'in_progress' || input.status === 'completed') {
            task.status = input.status;
          }
          snapshot(entry, callId, index);
        }
      }
    }
    return updates;
  },
};

const EXTRACTORS = [ClaudeCodeTodoExtractor, CodexTodoExtractor, ClaudeCodeTaskExtractor];

/** The first extractor that finds an update wins, whatever the session's provider. */
export function extractTodos(text: string | null | undefined): TodoUpdate[] {
  if (!text) return [];
  for (const extractor of EXTRACTORS) {
    const updates = extractor.extractTodos(text);
    if (updates.length > 0) return updates;
  }
  return [];
}
