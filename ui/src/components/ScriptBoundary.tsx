// Screens and heavy parts load their scripts on first use. In browser mode the back end serves
// them and may be stopped when one is asked for: the failure must not take the page down with it,
// and the script is asked for again once the back end answers.
import { Component, type ComponentType, type ErrorInfo, type ReactNode } from 'react';
import { errorText } from '../lib/errors';
import { backendAnswered } from '../shell';

/** A script that could not be fetched; `retry` lets the next drawing ask for it again. */
export class ScriptLoadError extends Error {
  constructor(
    message: string,
    readonly retry: () => void,
  ) {
    super(message);
    this.name = 'ScriptLoadError';
  }
}

/**
 * Like React's `lazy`, but a failed load is not kept for good: it is thrown (as a
 * `ScriptLoadError`) to the nearest `ScriptBoundary` until that boundary retries it.
 */
export function lazyScript<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> & { preload(): void } {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<void> | null = null;
  // Kept until retried: React draws a failed part again on its own, which must not fetch again.
  let failure: ScriptLoadError | null = null;
  const start = () =>
    (pending ??= load().then(
      (component) => {
        loaded = component;
        pending = null;
      },
      (error: unknown) => {
        pending = null;
        failure = new ScriptLoadError(errorText(error), () => {
          failure = null;
        });
      },
    ));
  function Script(props: P) {
    if (loaded) {
      const Loaded = loaded;
      return <Loaded {...props} />;
    }
    if (failure) throw failure;
    throw start();
  }
  /** Fetches the script ahead of its first drawing, which then need not wait for it. */
  Script.preload = () => {
    if (!loaded && !failure) void start();
  };
  return Script;
}

const RETRY_PAUSE_MS = 3_000;

interface State {
  error: unknown;
  /** Loads tried again after the back end answered, for this failure. */
  retries: number;
}

/**
 * Holds what went wrong below it, so the frame around stays: a script that could not be fetched
 * is waited for (it loads by itself once the back end answers), anything else is reported.
 * A new `resetKey` (the route) starts over.
 */
export class ScriptBoundary extends Component<{ children: ReactNode; resetKey?: unknown; compact?: boolean }, State> {
  override state: State = { error: null, retries: 0 };
  private mounted = false;
  private waiting = false;

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error };
  }

  override componentDidMount(): void {
    this.mounted = true;
  }

  override componentWillUnmount(): void {
    this.mounted = false;
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    if (error instanceof ScriptLoadError) {
      console.warn('A script could not be loaded; it is asked for again once Tessaroke answers:', error.message);
      void this.retryWhenAnswered();
    } else {
      console.error('A screen failed:', error, info.componentStack);
    }
  }

  override componentDidUpdate(previous: { resetKey?: unknown }): void {
    if (previous.resetKey !== this.props.resetKey && this.state.error) {
      if (this.state.error instanceof ScriptLoadError) this.state.error.retry();
      this.setState({ error: null, retries: 0 });
    }
  }

  // One wait at a time; when it ends, whatever script failed meanwhile (the user may have moved
  // on to another screen that failed too) is asked for again.
  private async retryWhenAnswered(): Promise<void> {
    if (this.waiting) return;
    this.waiting = true;
    try {
      // A back end that answers and still fails the script (a new build's names) is asked at a
      // modest pace, not in a tight loop.
      if (this.state.retries > 0) await new Promise((resolve) => setTimeout(resolve, RETRY_PAUSE_MS));
      await backendAnswered();
    } finally {
      this.waiting = false;
    }
    const current = this.state.error;
    if (!this.mounted || !(current instanceof ScriptLoadError)) return;
    current.retry();
    this.setState((state) => ({ error: null, retries: state.retries + 1 }));
  }

  override render(): ReactNode {
    const { error, retries } = this.state;
    if (!error) return this.props.children;
    if (error instanceof ScriptLoadError && retries === 0) return <ScriptWaiting compact={this.props.compact} />;
    return (
      <div role="alert" className="alert alert-error">
        <div>
          <h3 className="font-bold">This screen could not be shown</h3>
          <div className="text-sm">{errorText(error)}</div>
        </div>
        <button type="button" className="btn btn-sm" onClick={() => window.location.reload()}>
          Reload
        </button>
      </div>
    );
  }
}

function ScriptWaiting({ compact = false }: { compact?: boolean }) {
  if (compact)
    return (
      <div role="status" className="text-base-content/70 flex items-center gap-2 text-sm">
        <span className="loading loading-spinner loading-xs" aria-hidden />
        Loads once Tessaroke answers again.
      </div>
    );
  return (
    <div role="status" className="card bg-base-100 shadow-sm">
      <div className="card-body items-center py-16 text-center">
        <span className="loading loading-spinner loading-lg text-primary" aria-hidden />
        <h2 className="text-lg font-semibold">Waiting for Tessaroke</h2>
        <p className="text-base-content/70">This screen loads by itself as soon as Tessaroke answers again.</p>
      </div>
    </div>
  );
}
