import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, type ReactNode } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { PageTitle } from '../../components/PageTitle';
import { SessionCard } from '../../components/sessions/SessionCard';
import { useLocalSessions } from '../../components/sessions/useLocalSessions';
import { useAuth } from '../../lib/auth';
import { useBackendEvent } from '../../lib/events';
import { onSessionUpdated } from '../../shell';
import { useActiveSessionTracking, useLiveBadges } from '../../stores/activeSessionsStore';
import { ProviderIcon } from '../providers/catalog';
import { useProviderStatus, useSessionTotals } from './hooks';
import { ProviderStatusIcon } from './ProviderStatusIcon';
import { DASHBOARD_PROVIDERS, isActiveStatus, totalDurationDisplay, type ProviderStatus } from './status';

const LATEST_SESSIONS = 5;

function Card({ title, tour, children }: { title: string; tour?: string; children: ReactNode }) {
  return (
    <section className="card bg-base-100 shadow-sm" data-tour={tour}>
      <div className="card-body gap-3">
        <h2 className="card-title text-base">{title}</h2>
        {/* One block: a card stretched to its row's height keeps its lines together at the top. */}
        <div className="flex flex-col gap-3">{children}</div>
      </div>
    </section>
  );
}

function TotalsCard() {
  const { sessionCount, totalDurationMs } = useSessionTotals();
  const duration = totalDurationDisplay(totalDurationMs);
  return (
    <Card title="Total Sessions">
      <p className="text-4xl font-bold text-primary" aria-label="Number of sessions">
        {sessionCount}
      </p>
      <div className="divider my-0" />
      <p className="text-sm text-base-content/70">Total Duration</p>
      <p className="text-xl" aria-label="Total duration">
        {totalDurationMs === 0 ? (
          <span className="font-bold">0 min</span>
        ) : (
          <>
            <span className="font-bold">{duration.value}</span> {duration.unit}
            {duration.subValue !== undefined && (
              <>
                {' '}
                <span className="font-bold">{duration.subValue}</span> {duration.subUnit}
              </>
            )}
          </>
        )}
      </p>
    </Card>
  );
}

/** Hooks run in a fixed order: one status per provider of the fixed list. */
function useDashboardStatuses(): Record<string, ProviderStatus> {
  const entries = DASHBOARD_PROVIDERS.map(({ id }) => [id, useProviderStatus(id).status] as const);
  return Object.fromEntries(entries);
}

// The tour points at Claude Code's entry whether or not any provider is active yet.
const tourMark = (id: string) => (id === 'claude-code' ? 'claude-code-provider' : undefined);

function ActiveProvidersCard() {
  const statuses = useDashboardStatuses();
  const active = DASHBOARD_PROVIDERS.filter(({ id }) => isActiveStatus(statuses[id]!));
  return (
    <Card title="Active Providers" tour="providers-card">
      {active.length > 0 ? (
        <ul className="flex flex-col gap-1">
          {active.map(({ id, name }) => (
            <li key={id}>
              <Link
                to={`/provider/${id}`}
                className="flex items-center gap-3 rounded-lg p-2 hover:bg-base-200"
                data-tour={tourMark(id)}
              >
                <ProviderIcon providerId={id} size={32} />
                <span className="flex-1 font-medium">{name}</span>
                <ProviderStatusIcon status={statuses[id]!} size={20} />
              </Link>
            </li>
          ))}
        </ul>
      ) : (
        <>
          <p className="text-sm text-base-content/70">Enable one of these providers to begin:</p>
          <div className="flex flex-wrap justify-center gap-3">
            {DASHBOARD_PROVIDERS.map(({ id, name }) => (
              <Link
                key={id}
                to={`/provider/${id}`}
                title={`Configure ${name}`}
                data-tour={tourMark(id)}
                className="flex w-20 flex-col items-center gap-1 rounded-lg p-2 text-center text-xs hover:bg-base-200"
              >
                <ProviderIcon providerId={id} size={40} />
                <span>{name}</span>
              </Link>
            ))}
          </div>
        </>
      )}
    </Card>
  );
}

function SyncStatusCard() {
  const { user } = useAuth();
  return (
    <Card title="Sync Status" tour="sync-status-card">
      {user ? (
        <div className="flex flex-col gap-1">
          <p className="font-semibold text-success">Connected</p>
          <p className="break-all font-mono text-sm text-base-content/70">{user.serverUrl}</p>
          {user.tenantName && <p className="text-sm text-base-content/70">{user.tenantName}</p>}
        </div>
      ) : (
        <div className="flex flex-col items-start gap-2">
          <p className="font-semibold">Not Connected</p>
          <p className="text-sm text-base-content/70">Sign in to sync your coding sessions to Tessaroke cloud</p>
          <Link to="/settings" className="btn btn-primary btn-sm">
            Sign In to Sync
          </Link>
        </div>
      )}
    </Card>
  );
}

function LatestSessions() {
  const navigate = useNavigate();
  const { sessions, loading } = useLocalSessions();
  // Redraws the LIVE badges as sessions change and as each one's time runs out.
  const isSessionActive = useLiveBadges(sessions);
  return (
    <section className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h2 className="text-xl font-semibold">Latest Sessions</h2>
        {sessions.length > 0 && (
          <Link to="/sessions" className="link link-primary text-sm">
            View all →
          </Link>
        )}
      </div>
      {loading ? (
        <div className="flex justify-center p-8">
          <span className="loading loading-spinner loading-lg" aria-label="Loading sessions" />
        </div>
      ) : sessions.length === 0 ? (
        // Keyed, so it is a new element rather than the spinner's reused: a reused one animates
        // the card's focus outline in from the spinner's text colour.
        <div key="empty" className="card bg-base-100 shadow-sm">
          <div className="card-body items-center text-base-content/70">No sessions yet</div>
        </div>
      ) : (
        <div className="flex flex-col gap-2">
          {sessions.slice(0, LATEST_SESSIONS).map((session) => (
            <SessionCard
              key={session.sessionId}
              session={session}
              isActive={isSessionActive(session.sessionId, session.sessionEndTime)}
              onViewSession={() => navigate(`/sessions/${encodeURIComponent(session.sessionId)}`)}
              ProviderIcon={ProviderIcon}
            />
          ))}
        </div>
      )}
    </section>
  );
}

const FOLLOW_UPDATES_MS = 1000;

/**
 * Sessions the watchers record while the dashboard is shown are counted: the lists and totals
 * read again at most once a second, so a scan's burst of updates costs one read, not hundreds.
 */
function useCountsFollowUpdates(): void {
  const client = useQueryClient();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => clearTimeout(timer.current ?? undefined), []);
  useBackendEvent(
    onSessionUpdated,
    () => {
      if (timer.current) return;
      timer.current = setTimeout(() => {
        timer.current = null;
        void client.invalidateQueries({ queryKey: ['local-sessions'] });
      }, FOLLOW_UPDATES_MS);
    },
    'Failed to listen for session updates:',
  );
}

export function DashboardPage() {
  useActiveSessionTracking();
  useCountsFollowUpdates();
  return (
    <div className="flex flex-col gap-6">
      <PageTitle title="Dashboard" line="Welcome to Tessaroke Desktop Manager" />
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
        <TotalsCard />
        <ActiveProvidersCard />
        <SyncStatusCard />
      </div>
      <LatestSessions />
    </div>
  );
}
