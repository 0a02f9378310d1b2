// What the session viewer draws of the to-dos.
export { extractTodos } from '../../lib/todos/extract';
export { groupTodoLists, showsTodosTab } from '../../lib/todos/lists';
export { SessionTodosTab, TodosView } from './TodosView';
