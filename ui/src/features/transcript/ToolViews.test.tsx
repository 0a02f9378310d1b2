import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ToolCall, ToolResultView } from './ToolViews';

afterEach(cleanup);

// jsdom draws nothing, so what keeps the lines is the box's white-space rule and its text.
const keepsLines = (element: HTMLElement) => expect(element.className).toMatch(/whitespace-pre-wrap/);

describe('tool views keep the lines the tool showed', () => {
  const read = '1\timport x\n2\t\n3\texport const y = 1;';

  it('a multi-line result previews with its line breaks, closed and open', () => {
    render(<ToolResultView content={read} />);
    const preview = screen.getByText((_, element) => element?.tagName === 'CODE' && element.textContent === read);
    keepsLines(preview);
    expect(preview.className).not.toMatch(/whitespace-nowrap/);
    fireEvent.click(screen.getByRole('button', { name: '▼ Show' }));
    const open = screen.getByText((_, element) => element?.tagName === 'PRE' && element.textContent === read);
    keepsLines(open);
  });

  it('a result given as text blocks shows their text, not their JSON', () => {
    render(<ToolResultView content={[{ type: 'text', text: 'a\nb' }]} />);
    fireEvent.click(screen.getByRole('button', { name: '▼ Show' }));
    expect(screen.getByText((_, element) => element?.tagName === 'PRE' && element.textContent === 'a\nb')).toBeTruthy();
  });

  it('a Codex patch shows its files before "Show" and its own lines after', () => {
    const patch = '*** Begin Patch\n*** Update File: README.md\n-# demo\n+# demo (retry 2s)\n*** End Patch';
    render(<ToolCall content={{ name: 'apply_patch', input: patch }} />);
    expect(screen.getByText('Update README.md')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '▼ Show' }));
    expect(screen.getByText((_, element) => element?.tagName === 'PRE' && element.textContent === patch)).toBeTruthy();
  });

  it('a Codex shell call shows its command before "Show"', () => {
    render(<ToolCall content={{ name: 'shell', input: { command: ['bash', '-lc', 'npm test'] } }} />);
    expect(screen.getByText('npm test')).toBeTruthy();
  });
});
