export type TodoStatus = 'pending' | 'in_progress' | 'completed';

export interface Todo {
  content: string;
  status: TodoStatus;
  /** Shown while in progress; older lists have none. */
  activeForm?: string;
}

export interface TodoUpdate {
  id: string;
  timestamp: string;
  todos: Todo[];
  /** How many transcript lines had been read, from 1. */
  messageIndex: number;
}

export interface EnrichedTodo extends Todo {
  startTime?: string;
  endTime?: string;
  durationMs?: number;
}

export interface TodoList {
  id: string;
  updates: TodoUpdate[];
  latestUpdate: TodoUpdate;
  enrichedTodos: EnrichedTodo[];
  firstSeen: string;
  lastSeen: string;
}

export interface TodoExtractor {
  providerName: string;
  extractTodos(text: string): TodoUpdate[];
}
