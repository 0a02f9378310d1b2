import { lazy, Suspense, useEffect } from 'react';
import { Route, Routes, useNavigate } from 'react-router-dom';
import { useAnalyticsPipelines } from '../analytics/hooks';
import { useBackendEvent } from '../lib/events';
import { onNavigate } from '../shell';
import { useOnboardingStore } from '../stores/onboardingStore';
import { Layout } from './Layout';
import { isRoutePath } from './navigation';
import { PlaceholderPage } from './PlaceholderPage';

const TOUR_AUTO_START_MS = 1000;

// Screens load on first visit, with whatever heavy libraries they bring.
const SettingsPage = lazy(() => import('../features/settings/SettingsPage').then((m) => ({ default: m.SettingsPage })));
const SessionTabsPage = lazy(() => import('./SessionTabsPage').then((m) => ({ default: m.SessionTabsPage })));

/** Starts the tour 1 s after mount, and again 1 s after it was only closed, until it is finished or skipped. */
function useTourAutoStart(): void {
  const hasCompletedTour = useOnboardingStore((state) => state.hasCompletedTour);
  const isTourRunning = useOnboardingStore((state) => state.isTourRunning);
  useEffect(() => {
    const timer = setTimeout(() => {
      const { hasCompletedTour: completed, isTourRunning: running, startTour } = useOnboardingStore.getState();
      if (!completed && !running) startTour();
    }, TOUR_AUTO_START_MS);
    return () => clearTimeout(timer);
  }, [hasCompletedTour, isTourRunning]);
}

export function AppRoutes() {
  const navigate = useNavigate();
  // Session ingest, core metrics, then delayed AI analysis: the order they must start in.
  useAnalyticsPipelines();
  useBackendEvent(
    onNavigate,
    (path) => (isRoutePath(path) ? navigate(path) : console.warn('Ignored a navigation request to', path)),
    'Failed to listen for navigation requests:',
  );
  useTourAutoStart();

  return (
    <Layout>
      <Suspense fallback={<span className="loading loading-spinner loading-lg text-primary" />}>
        <Routes>
          <Route path="/" element={<PlaceholderPage title="Dashboard" />} />
          <Route path="/overview" element={<PlaceholderPage title="Overview" />} />
          <Route path="/provider/:providerId" element={<PlaceholderPage title="Provider" />} />
          <Route path="/sessions" element={<PlaceholderPage title="Sessions" />} />
          <Route path="/sessions/:sessionId" element={<PlaceholderPage title="Session Detail" />} />
          <Route path="/projects" element={<PlaceholderPage title="Projects" />} />
          <Route path="/projects/:projectId" element={<PlaceholderPage title="Project Detail" />} />
          <Route path="/settings" element={<SettingsPage />} />
          <Route path="/upload-queue" element={<PlaceholderPage title="Upload Queue" />} />
          <Route path="/logs" element={<PlaceholderPage title="Logs" />} />
          <Route path="/dev/changes/:sessionId" element={<SessionTabsPage />} />
        </Routes>
      </Suspense>
    </Layout>
  );
}
