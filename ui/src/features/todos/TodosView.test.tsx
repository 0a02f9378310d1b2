import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SessionTodosTab, SHOW_ALL_KEY } from './TodosView';

const todoWrite = (time: string, todos: object[]) =>
  JSON.stringify({
    uuid: time,
    timestamp: `2026-01-02T10:${time}.000Z`,
    type: 'assistant',
    message: { role: 'assistant', content: [{ type: 'tool_use', id: `t${time}`, name: 'TodoWrite', input: { todos } }] },
  });

// An older list and a newer one; the older one's to-dos carry no active form, as before that field existed.
const transcript = [
  todoWrite('00:00', [{ content: 'Old task', status: 'in_progress' }]),
  todoWrite('01:00', [
    { content: 'Write parser', status: 'completed', activeForm: 'Writing parser' },
    { content: 'Add tests', status: 'in_progress', activeForm: 'Adding tests' },
    { content: 'Ship', status: 'pending', activeForm: 'Shipping' },
  ]),
].join('\n');

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('TodosView', () => {
  it('shows every list, newest numbered highest, with counts over all of them', () => {
    render(<SessionTodosTab transcript={transcript} />);
    expect(screen.getByText('1 / 4 completed')).toBeTruthy();
    expect(screen.getByText('2 in progress')).toBeTruthy();
    expect(screen.getByText('25%')).toBeTruthy();
    expect(screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent)).toEqual(['List 2', 'List 1']);
    expect(screen.getByText('Adding tests')).toBeTruthy();
    // The old to-do is in progress but has no active form to show.
    expect(screen.getByText('Old task').parentElement!.querySelectorAll('p')).toHaveLength(1);
  });

  it('"Latest Only" narrows to the newest list and is remembered', () => {
    render(<SessionTodosTab transcript={transcript} />);
    fireEvent.click(screen.getByRole('button', { name: 'Latest Only' }));
    expect(localStorage.getItem(SHOW_ALL_KEY)).toBe('false');
    expect(screen.queryByText('Old task')).toBeNull();
    expect(screen.getByText('1 / 3 completed')).toBeTruthy();
    cleanup();
    render(<SessionTodosTab transcript={transcript} />);
    expect(screen.getByRole('button', { name: 'All 2 Lists' })).toBeTruthy();
  });

  it('says so when the transcript has no list', () => {
    render(<SessionTodosTab transcript="" />);
    expect(screen.getByText('No todos found')).toBeTruthy();
    expect(screen.getByText("This session didn't use TodoWrite tracking")).toBeTruthy();
  });
});
