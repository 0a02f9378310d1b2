import { Suspense, useEffect } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { lazyScript, ScriptBoundary } from '../components/ScriptBoundary';
import { useAnalyticsPipelines } from '../analytics/hooks';
import { ProviderIcon } from '../features/providers/catalog';
import { useBackendEvent } from '../lib/events';
import { onNavigate } from '../shell';
import { useOnboardingStore } from '../stores/onboardingStore';
import { Layout } from './Layout';
import { isRoutePath } from './navigation';

const TOUR_AUTO_START_MS = 1000;

// Screens load on first visit, with whatever heavy libraries they bring.
const SessionViewerPage = lazyScript(() => import('../features/sessions/SessionViewerPage').then((m) => m.SessionViewerPage));
const SettingsPage = lazyScript(() => import('../features/settings/SettingsPage').then((m) => m.SettingsPage));
const SessionsPage = lazyScript(() => import('../features/sessions/SessionsPage').then((m) => m.SessionsPage));
const ProjectsPage = lazyScript(() => import('../features/projects/ProjectsPage').then((m) => m.ProjectsPage));
const ProjectDetailPage = lazyScript(() => import('../features/projects/ProjectDetailPage').then((m) => m.ProjectDetailPage));
const ProviderPage = lazyScript(() => import('../features/providers/ProviderPage').then((m) => m.ProviderPage));
const DashboardPage = lazyScript(() => import('../features/dashboard/DashboardPage').then((m) => m.DashboardPage));
const OverviewPage = lazyScript(() => import('../features/dashboard/OverviewPage').then((m) => m.OverviewPage));
const LogsPage = lazyScript(() => import('../features/logs/LogsPage').then((m) => m.LogsPage));
const UploadQueuePage = lazyScript(() => import('../features/upload-queue/UploadQueuePage').then((m) => m.UploadQueuePage));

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
  const { pathname } = useLocation();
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
      {/* A screen whose script cannot be fetched waits inside the frame; a new route starts over. */}
      <ScriptBoundary resetKey={pathname}>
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
      </ScriptBoundary>
    </Layout>
  );
}
