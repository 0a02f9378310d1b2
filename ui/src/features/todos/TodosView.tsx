import { CheckCircle2, Circle, Clock, ListTodo } from 'lucide-react';
import { useMemo, useState } from 'react';
import { extractTodos } from '../../lib/todos/extract';
import { dateAndTime, formatTodoDuration, timeOfDay } from './format';
import { groupTodoLists } from '../../lib/todos/lists';
import type { EnrichedTodo, TodoList } from '../../lib/todos/types';

export const SHOW_ALL_KEY = 'sessionTodosShowAll';

const readShowAll = () => localStorage.getItem(SHOW_ALL_KEY) !== 'false';

/** The to-do lists of a session's transcript text. */
export function TodosView({ content }: { content: string | null | undefined }) {
  const lists = useMemo(() => groupTodoLists(extractTodos(content)), [content]);
  const [showAll, setShowAll] = useState(readShowAll);
  const toggle = () => {
    localStorage.setItem(SHOW_ALL_KEY, String(!showAll));
    setShowAll(!showAll);
  };

  if (lists.length === 0) {
    return (
      <div className="flex flex-col items-center gap-2 py-12 text-center">
        <ListTodo className="h-12 w-12 text-base-content/40" />
        <h3 className="text-lg font-semibold">No todos found</h3>
        <p className="text-sm text-base-content/70">This session didn't use TodoWrite tracking</p>
      </div>
    );
  }

  const shown = showAll ? lists : lists.slice(0, 1);
  const todos = shown.flatMap((list) => list.enrichedTodos);
  const completed = todos.filter((todo) => todo.status === 'completed').length;
  const inProgress = todos.filter((todo) => todo.status === 'in_progress').length;
  const pending = todos.filter((todo) => todo.status === 'pending').length;
  const percent = todos.length === 0 ? 0 : Math.round((completed / todos.length) * 100);

  return (
    <div className="space-y-4">
      <div className="card border border-base-300 bg-base-100 shadow-sm">
        <div className="card-body gap-3 p-4">
          <div className="flex flex-wrap items-center gap-2">
            <span className="badge badge-success badge-soft">
              {completed} / {todos.length} completed
            </span>
            {inProgress > 0 && <span className="badge badge-primary">{inProgress} in progress</span>}
            {pending > 0 && <span className="badge badge-ghost">{pending} pending</span>}
            {lists.length > 1 && (
              <button
                type="button"
                className="btn btn-sm btn-ghost ml-auto"
                title={showAll ? 'Show latest list only' : 'Show all todo lists'}
                onClick={toggle}
              >
                {showAll ? 'Latest Only' : `All ${lists.length} Lists`}
              </button>
            )}
          </div>
          <div className="flex items-center gap-3">
            <progress className="progress progress-success flex-1" value={percent} max={100} />
            <span className="text-sm font-medium">{percent}%</span>
          </div>
        </div>
      </div>
      {showAll ? (
        shown.map((list, i) => <ListSection key={list.id} list={list} number={lists.length - i} headed={lists.length > 1} />)
      ) : (
        <TodoCards todos={lists[0]!.enrichedTodos} />
      )}
    </div>
  );
}

function ListSection({ list, number, headed }: { list: TodoList; number: number; headed: boolean }) {
  return (
    <section className="space-y-2">
      {headed && (
        <div className="flex flex-wrap items-baseline gap-2">
          <h3 className="font-semibold">List {number}</h3>
          <span className="text-xs text-base-content/60">
            {list.updates.length} {list.updates.length === 1 ? 'update' : 'updates'} • {dateAndTime(list.firstSeen)}
          </span>
        </div>
      )}
      <TodoCards todos={list.enrichedTodos} />
    </section>
  );
}

function TodoCards({ todos }: { todos: EnrichedTodo[] }) {
  return (
    <ul className="space-y-2">
      {todos.map((todo, i) => (
        <TodoCard key={`${i}-${todo.content}`} todo={todo} />
      ))}
    </ul>
  );
}

const CARD_LOOKS = {
  completed: {
    card: 'border border-success/50 bg-base-200',
    icon: <CheckCircle2 className="mt-0.5 h-5 w-5 shrink-0 text-success" />,
    text: 'text-base-content/60 line-through',
    badge: <span className="badge badge-sm badge-success">Done</span>,
  },
  in_progress: {
    card: 'border-2 border-primary bg-primary/10',
    icon: <Clock className="mt-0.5 h-5 w-5 shrink-0 text-primary" />,
    text: 'font-semibold text-primary',
    badge: <span className="badge badge-sm badge-accent">Active</span>,
  },
  pending: {
    card: 'border border-base-300 bg-base-100 opacity-70',
    icon: <Circle className="mt-0.5 h-5 w-5 shrink-0" />,
    text: 'text-base-content/70',
    badge: null,
  },
};

function TodoCard({ todo }: { todo: EnrichedTodo }) {
  const look = CARD_LOOKS[todo.status] ?? CARD_LOOKS.pending;
  return (
    <li className={`flex items-start gap-3 rounded-box p-3 ${look.card}`} data-status={todo.status}>
      {look.icon}
      <div className="min-w-0 flex-1">
        <p className={look.text}>{todo.content}</p>
        {todo.status === 'in_progress' && todo.activeForm && <p className="text-sm text-base-content/70 italic">{todo.activeForm}</p>}
        {todo.status === 'completed' && todo.durationMs !== undefined && (
          <p className="mt-1 flex items-center gap-1 text-xs text-base-content/60">
            <Clock className="h-3 w-3" />
            {formatTodoDuration(todo.durationMs)}
            {todo.startTime && todo.endTime && (
              <span>
                ({timeOfDay(todo.startTime)} → {timeOfDay(todo.endTime)})
              </span>
            )}
          </p>
        )}
      </div>
      {look.badge}
    </li>
  );
}

/** The session viewer's Todos tab body. */
export function SessionTodosTab({ transcript }: { transcript: string | null | undefined }) {
  return <TodosView content={transcript} />;
}
