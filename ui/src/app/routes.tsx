import { lazy, Suspense, useEffect } from 'react';
import { Navigate, Route, Routes, useNavigate } from 'react-router-dom';
import { useAnalyticsPipelines } from '../analytics/hooks';
import { ProviderIcon } from '../features/providers/catalog';
import { useBackendEvent } from '../lib/events';
import { onNavigate } from '../shell';
import { useOnboardingStore } from '../stores/onboardingStore';
import { Layout } from './Layout';
import { isRoutePath } from './navigation';

const TOUR_AUTO_START_MS = 1000;

// Screens load on first visit, with whatever heavy libraries they bring.
const SessionViewerPage = lazy(() =>
  import('../features/sessions/SessionViewerPage').then((m) => ({ default: m.SessionViewerPage })),
);
const SettingsPage = lazy(() => import('../features/settings/SettingsPage').then((m) => ({ default: m.SettingsPage })));
const SessionsPage = lazy(() => import('../features/sessions/SessionsPage').then((m) => ({ default: m.SessionsPage })));
const ProjectsPage = lazy(() => import('../features/projects/ProjectsPage').then((m) => ({ default: m.ProjectsPage })));
const ProjectDetailPage = lazy(() =>
  import('../features/projects/ProjectDetailPage').then((m) => ({ default: m.ProjectDetailPage })),
);
const ProviderPage = lazy(() => import('../features/providers/ProviderPage').then((m) => ({ default: m.ProviderPage })));
const DashboardPage = lazy(() => import('../features/dashboard/DashboardPage').then((m) => ({ default: m.DashboardPage })));
const OverviewPage = lazy(() => import('../features/dashboard/OverviewPage').then((m) => ({ default: m.OverviewPage })));
const LogsPage = lazy(() => import('../features/logs/LogsPage').then((m) => ({ default: m.LogsPage })));
const UploadQueuePage = lazy(() => import('../features/upload-queue/UploadQueuePage').then((m) => ({ default: m.UploadQueuePage })));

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
          <Route path="/" element={<DashboardPage />} />
          <Route path="/overview" element={<OverviewPage />} />
          <Route path="/provider/:providerId" element={<ProviderPage />} />
          <Route path="/sessions" element={<SessionsPage ProviderIcon={ProviderIcon} />} />
          <Route path="/sessions/:sessionId" element={<SessionViewerPage />} />
          <Route path="/projects" element={<ProjectsPage />} />
          <Route path="/projects/:projectId" element={<ProjectDetailPage ProviderIcon={ProviderIcon} />} />
          <Route path="/settings" element={<SettingsPage />} />
          <Route path="/upload-queue" element={<UploadQueuePage />} />
          <Route path="/logs" element={<LogsPage />} />
          {/* The window's first page is "/index.html"; it and any other unknown path land on the dashboard. */}
          <Route path="*" element={<Navigate to="/" replace />} />
        </Routes>
      </Suspense>
    </Layout>
  );
}
