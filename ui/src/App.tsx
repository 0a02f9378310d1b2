import { useEffect, useState } from 'react';
import { useAnalyticsPipelines } from './analytics/hooks';
import { errorText } from './lib/errors';
import { getName, getVersion } from './shell';

type Status =
  | { kind: 'loading' }
  | { kind: 'ready'; name: string; version: string }
  | { kind: 'failed'; error: string };

// The entry page's loading screen covers the start; it fades once there is something to show.
function hideLoadingScreen(): void {
  document.getElementById('loading-screen')?.classList.add('hidden');
}

export default function App() {
  const [status, setStatus] = useState<Status>({ kind: 'loading' });
  useAnalyticsPipelines();

  useEffect(() => {
    let live = true;
    Promise.all([getName(), getVersion()]).then(
      ([name, version]) => live && setStatus({ kind: 'ready', name, version }),
      (error: unknown) => live && setStatus({ kind: 'failed', error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (status.kind !== 'loading') hideLoadingScreen();
  }, [status.kind]);

  switch (status.kind) {
    case 'loading':
      return <main className="app-status">Starting…</main>;
    case 'ready':
      return (
        <main className="app-status">
          <h1>{status.name}</h1>
          <p>Version {status.version}</p>
        </main>
      );
    case 'failed':
      return (
        <main className="app-status">
          <h1>Could not start</h1>
          <p role="alert">{status.error}</p>
        </main>
      );
  }
}
