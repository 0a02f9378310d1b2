import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

const openUrl = vi.fn(async (_url: string) => {});
vi.mock('../shell', () => ({ openUrl: (url: string) => openUrl(url) }));
const failing = vi.hoisted(() => ({ on: false }));
vi.mock('../lib/markdown', async (original) => {
  const real = await original<typeof import('../lib/markdown')>();
  return { ...real, renderMarkdown: (text: string) => (failing.on ? Promise.reject(new Error('bad')) : real.renderMarkdown(text)) };
});

const { MarkdownView } = await import('./MarkdownView');

afterEach(cleanup);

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
    const middle = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 });
    fireEvent(link, middle);
    expect(middle.defaultPrevented).toBe(true);
    expect(openUrl).toHaveBeenCalledTimes(2);
  });

  it('a text that cannot be rendered shows as it is, and the failure is logged', async () => {
    failing.on = true;
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<MarkdownView text={'Some **bold** words here'} />);
    expect(await screen.findByText('Some **bold** words here')).toBeTruthy();
    expect(error).toHaveBeenCalledWith('Failed to parse markdown:', expect.any(Error));
    failing.on = false;
  });
});
