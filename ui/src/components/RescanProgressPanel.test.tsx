import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RescanProgressPanel, scanPercent } from './RescanProgressPanel';

afterEach(cleanup);

describe('RescanProgressPanel', () => {
  it.each([
    ['nothing to count', 0, 0, 0],
    ['halfway', 5, 10, 50],
    ['rounded', 1, 3, 33],
    ['rounded up', 2, 3, 67],
    ['done', 25, 25, 100],
  ])('percent: %s', (_name, current, total, expected) => expect(scanPercent(current, total)).toBe(expected));

  it.each<[string, number, number, string, string | null]>([
    ['starting', 0, 0, 'Processing Sessions...', null],
    ['scanning', 0, 7, 'Scanning Directory...', null],
    ['processing', 0, 4, 'Processing Sessions...', '0 / 4 sessions'],
    ['processing', 3, 4, 'Processing Sessions...', '3 / 4 sessions'],
    // A scan that found nothing still says so, without counts or bar.
    ['complete', 0, 0, 'Scan Complete', null],
    ['complete', 4, 4, 'Scan Complete', '4 / 4 sessions'],
  ])('%s at %i of %i: "%s", counts %s', (phase, current, total, title, counts) => {
    render(<RescanProgressPanel phase={phase} current={current} total={total} message="the message" />);
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText('the message')).toBeTruthy();
    const bar = screen.queryByRole('progressbar') as HTMLProgressElement | null;
    if (counts === null) {
      expect(bar).toBeNull();
      expect(screen.queryByText(/sessions$/)).toBeNull();
    } else {
      expect(screen.getByText(counts)).toBeTruthy();
      expect(screen.getByText(`${scanPercent(current, total)}%`)).toBeTruthy();
      expect([bar!.value, bar!.max]).toEqual([current, total]);
    }
  });

  it('offers Cancel only when asked and only before the end', () => {
    const onCancel = vi.fn();
    const { rerender } = render(<RescanProgressPanel phase="processing" current={1} total={2} message="" onCancel={onCancel} />);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onCancel).toHaveBeenCalledTimes(1);
    rerender(<RescanProgressPanel phase="complete" current={2} total={2} message="" onCancel={onCancel} />);
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    rerender(<RescanProgressPanel phase="processing" current={1} total={2} message="" />);
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
  });
});
