import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmDialog } from './ConfirmDialog';

afterEach(cleanup);

describe('ConfirmDialog', () => {
  const answers = () => ({ onConfirm: vi.fn(), onCancel: vi.fn() });

  it('draws nothing while closed', () => {
    const { container } = render(<ConfirmDialog isOpen={false} title="T" message="M" {...answers()} />);
    expect(container.innerHTML).toBe('');
  });

  it('keeps line breaks, defaults its labels, and only the buttons answer', () => {
    const handlers = answers();
    const { container } = render(<ConfirmDialog isOpen title="Sure?" message={'one\n\ntwo'} {...handlers} />);
    screen.getByRole('dialog', { name: 'Sure?' });
    expect(screen.getByText(/one/).textContent).toBe('one\n\ntwo');
    fireEvent.click(container.querySelector('.modal-backdrop')!);
    expect([handlers.onConfirm.mock.calls.length, handlers.onCancel.mock.calls.length]).toEqual([0, 0]);
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect([handlers.onConfirm.mock.calls.length, handlers.onCancel.mock.calls.length]).toEqual([1, 1]);
  });

  it.each([
    [undefined, 'btn-primary'],
    ['info', 'btn-primary'],
    ['warning', 'btn-warning'],
    ['error', 'btn-error'],
    ['success', 'btn-success'],
  ] as const)('variant %s styles the confirm button %s', (variant, style) => {
    render(<ConfirmDialog isOpen title="T" message="M" variant={variant} confirmText="Go" {...answers()} />);
    expect(screen.getByRole('button', { name: 'Go' }).className).toContain(style);
  });
});
