import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ProviderStatusIcon } from './ProviderStatusIcon';

afterEach(cleanup);

describe('ProviderStatusIcon', () => {
  it('is a focusable image, square at the limited size, in a tooltip wrapper that takes the class', () => {
    const { container } = render(<ProviderStatusIcon status="local-only" size={60} className="ml-2" />);
    const icon = screen.getByRole('img', { name: 'Provider is processing locally only' });
    expect(icon.tabIndex).toBe(0);
    expect([icon.style.width, icon.style.height]).toEqual(['48px', '48px']);
    const wrapper = container.firstElementChild as HTMLElement;
    expect(wrapper.getAttribute('data-tip')).toBe('Local Only - Sessions stored locally, no cloud sync');
    expect(wrapper.className).toContain('ml-2');
  });

  it('without a tooltip sits in a plain wrapper and takes a given label', () => {
    const { container } = render(<ProviderStatusIcon status="full-sync" showTooltip={false} ariaLabel="Claude Code syncs" className="x" />);
    expect(screen.getByRole('img', { name: 'Claude Code syncs' })).toBeTruthy();
    const wrapper = container.firstElementChild as HTMLElement;
    expect(wrapper.hasAttribute('data-tip')).toBe(false);
    expect(wrapper.className).toBe('x');
  });
});
