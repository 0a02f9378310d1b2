import { CircleX } from 'lucide-react';
import { useEffect } from 'react';
import { BrowserRouter } from 'react-router-dom';
import { errorText } from '../lib/errors';
import { useAuth } from '../lib/auth';
import { useTheme } from '../lib/theme';
import { BACKEND_DOWN, onBackendState, TOKEN_NEEDED } from '../shell';
import { OnboardingTour } from './OnboardingTour';
import { AppRoutes } from './routes';
import { ToastContainer } from './ToastContainer';
import { useDatabaseReady } from './useDatabaseReady';

/** Nothing but a waiting or error screen shows before the database is open. */
export function App() {
  const { isLoading } = useAuth();
  const { isReady, error } = useDatabaseReady();
  const { theme } = useTheme();
  // Nothing was read while the back end was away: once it answers, the page starts over.
  useEffect(
    () => (error === BACKEND_DOWN ? onBackendState((state) => state === 'connected' && window.location.reload()) : undefined),
    [error],
  );

  if (error) {
    return (
      <div data-theme={theme} className="flex min-h-screen items-center justify-center bg-base-100 p-6">
        <div role="alert" className="alert alert-error max-w-xl">
          <CircleX className="h-6 w-6" aria-hidden />
          <div>
            {/* A page that cannot reach the back end has no database problem to report. */}
            <h3 className="font-bold">{error === BACKEND_DOWN || error === TOKEN_NEEDED ? 'Cannot reach Tessaroke' : 'Database Error'}</h3>
            <div className="text-sm">{errorText(error)}</div>
          </div>
        </div>
      </div>
    );
  }
  if (isLoading || !isReady) {
    return (
      <div data-theme={theme} className="flex min-h-screen flex-col items-center justify-center gap-4 bg-base-100">
        <span className="loading loading-spinner loading-lg text-primary" />
        {!isReady && <p className="text-base-content/70">Initializing database...</p>}
      </div>
    );
  }
  return (
    <BrowserRouter>
      <AppRoutes />
      <ToastContainer />
      <OnboardingTour />
    </BrowserRouter>
  );
}
