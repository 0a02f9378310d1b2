import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

const openUrl = vi.fn(async (_url: string) => {});
vi.mock('../shell', () => ({ openUrl: (url: string) => openUrl(url) }));

const { MarkdownView } = await import('./MarkdownView');

describe('MarkdownView', () => {
  it('shows the loading text, then the rendered text; a link click opens outside and never navigates', async () => {
    render(<MarkdownView text={'Read **this** and [the docs](https://example.com/x?y=1).'} />);
    expect(screen.getByText('Loading markdown...')).toBeTruthy();
    const link = await screen.findByRole('link', { name: 'the docs' });
    expect(screen.getByText('this').tagName).toBe('STRONG');
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    fireEvent(link, event);
    expect(event.defaultPrevented).toBe(true);
    expect(openUrl).toHaveBeenCalledWith('https://example.com/x?y=1');
  });
});
