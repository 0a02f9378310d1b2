// What the session viewer draws of the to-dos.
export { extractTodos } from './extract';
export { groupTodoLists, showsTodosTab } from './lists';
export { SessionTodosTab, TodosView } from './TodosView';
