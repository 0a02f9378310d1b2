// What a session's to-do lists are, read from its transcript: plain functions, so the viewer's worker
// and the Todos tab share them.
import { extractTodos } from './extract';
import type { EnrichedTodo, TodoList, TodoUpdate } from './types';

/** A list's key: its first to-do's text hashed (31-multiplier, 32-bit signed) in base 36, or "empty". */
export function listKey(update: TodoUpdate): string {
  const first = update.todos[0];
  if (!first) return 'empty';
  let hash = 0;
  const text = String(first.content ?? '');
  for (let i = 0; i < text.length; i += 1) hash = (hash * 31 + text.charCodeAt(i)) | 0;
  return Math.abs(hash).toString(36);
}

const timeOf = (timestamp: string) => {
  const ms = Date.parse(timestamp);
  return Number.isNaN(ms) ? 0 : ms;
};

/** Each to-do's first in-progress and first completed time, searched over every update of the session. */
function enrich(todos: TodoUpdate['todos'], all: readonly TodoUpdate[]): EnrichedTodo[] {
  return todos.map((todo) => {
    const enriched: EnrichedTodo = { ...todo };
    for (const update of all) {
      for (const other of update.todos) {
        if (other.content !== todo.content) continue;
        if (other.status === 'in_progress' && enriched.startTime === undefined) enriched.startTime = update.timestamp;
        if (other.status === 'completed' && enriched.endTime === undefined) enriched.endTime = update.timestamp;
      }
    }
    if (enriched.startTime !== undefined && enriched.endTime !== undefined) {
      enriched.durationMs = timeOf(enriched.endTime) - timeOf(enriched.startTime);
    }
    return enriched;
  });
}

/** Updates grouped by their first to-do, newest list first. */
export function groupTodoLists(updates: readonly TodoUpdate[]): TodoList[] {
  const groups = new Map<string, TodoUpdate[]>();
  for (const update of updates) {
    const key = listKey(update);
    const group = groups.get(key);
    if (group) group.push(update);
    else groups.set(key, [update]);
  }
  const lists = [...groups].map(([id, group]): TodoList => {
    const latestUpdate = group[group.length - 1]!;
    return {
      id,
      updates: group,
      latestUpdate,
      enrichedTodos: enrich(latestUpdate.todos, updates),
      firstSeen: group[0]!.timestamp,
      lastSeen: latestUpdate.timestamp,
    };
  });
  return lists.sort((a, b) => timeOf(b.latestUpdate.timestamp) - timeOf(a.latestUpdate.timestamp));
}

/** The viewer's Todos tab: the metrics saw to-do tracking, or the transcript holds a list. */
export function showsTodosTab(metricsSawTodos: boolean, transcript: string | null | undefined): boolean {
  return metricsSawTodos || groupTodoLists(extractTodos(transcript)).length > 0;
}
