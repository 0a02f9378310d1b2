import { act, cleanup, render, screen } from '@testing-library/react';
import { Suspense } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

// The back end's answer is in the test's hands.
let answer: () => void = () => {};
const shell = { backendAnswered: vi.fn(() => new Promise<void>((resolve) => (answer = resolve))) };
vi.mock('../shell', () => shell);

const { lazyScript, ScriptBoundary } = await import('./ScriptBoundary');

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Screen({ word }: { word: string }) {
  return <p>{word}</p>;
}

function draw(Script: ReturnType<typeof lazyScript<{ word: string }>>) {
  return render(
    <div>
      <nav>Frame</nav>
      <ScriptBoundary>
        <Suspense fallback={<span>Loading</span>}>
          <Script word="Dashboard" />
        </Suspense>
      </ScriptBoundary>
    </div>,
  );
}

describe('a script fetched ahead of its first drawing', () => {
  it('is fetched once and drawn without waiting', async () => {
    const load = vi.fn(() => Promise.resolve(Screen));
    const Script = lazyScript(load);
    Script.preload();
    Script.preload();
    await act(async () => {});
    draw(Script);
    expect(screen.getByText('Dashboard')).toBeTruthy();
    expect(screen.queryByText('Loading')).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe('a screen whose script cannot be fetched', () => {
  it('waits inside the frame, asks nothing until the back end answers, then loads', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const load = vi
      .fn<() => Promise<typeof Screen>>()
      .mockRejectedValueOnce(new TypeError('Failed to fetch dynamically imported module: /assets/DashboardPage.js'))
      .mockResolvedValue(Screen);
    draw(lazyScript(load));

    await screen.findByText('Waiting for Tessaroke');
    expect(screen.getByText('Frame')).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(1);

    await act(async () => answer());
    await screen.findByText('Dashboard');
    expect(load).toHaveBeenCalledTimes(2);
    expect(screen.queryByText('Waiting for Tessaroke')).toBeNull();
  });

  it('loads the screen the user moved on to while waiting, once the back end answers', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let down = true;
    const fetched = () => (down ? Promise.reject(new TypeError('Failed to fetch')) : Promise.resolve(Screen));
    const Projects = lazyScript(fetched);
    const Queue = lazyScript(fetched);
    const at = (route: string) => (
      <ScriptBoundary resetKey={route}>
        <Suspense fallback={<span>Loading</span>}>{route === '/projects' ? <Projects word="Projects" /> : <Queue word="Upload Queue" />}</Suspense>
      </ScriptBoundary>
    );
    const { rerender } = render(at('/projects'));
    await screen.findByText('Waiting for Tessaroke');
    rerender(at('/upload-queue'));
    await screen.findByText('Waiting for Tessaroke');
    rerender(at('/projects'));
    await screen.findByText('Waiting for Tessaroke');
    down = false;
    await act(async () => answer());
    await screen.findByText('Projects');
  });

  it('says what failed when the script still cannot be had from a back end that answers', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const load = vi.fn<() => Promise<typeof Screen>>().mockRejectedValue(new TypeError('Failed to fetch dynamically imported module'));
      draw(lazyScript(load));
      await screen.findByText('Waiting for Tessaroke');
      await act(async () => answer());
      await screen.findByText('This screen could not be shown');
      expect(screen.getByText('Failed to fetch dynamically imported module')).toBeTruthy();
      expect(screen.getByRole('button', { name: 'Reload' })).toBeTruthy();
      expect(screen.getByText('Frame')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the frame when a screen fails to draw', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    function Broken(): never {
      throw new Error('the screen broke');
    }
    render(
      <div>
        <nav>Frame</nav>
        <ScriptBoundary>
          <Broken />
        </ScriptBoundary>
      </div>,
    );
    expect(screen.getByRole('alert').textContent).toContain('the screen broke');
    expect(screen.getByText('Frame')).toBeTruthy();
  });
});
