import { FileText, HelpCircle, LogOut } from 'lucide-react';
import { useEffect, useRef, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { Avatar } from '../../components/Avatar';
import { displayName, useAuth } from '../../lib/auth';
import { inBrowser } from '../../shell';
import { useConfigStore } from '../../stores/configStore';
import { useOnboardingStore } from '../../stores/onboardingStore';
import { useUpdater } from '../../stores/updaterStore';
import { AiProcessingCard } from './AiProcessingCard';
import { LoginForm } from './LoginForm';
import { UpdateAvailableCard, UpdateStatus } from './UpdateCards';

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="card bg-base-100 shadow-sm">
      <div className="card-body gap-4">
        <h2 className="card-title">{title}</h2>
        {children}
      </div>
    </section>
  );
}

function AccountCard() {
  const { user, login, logout, isLoggingIn, signInAddress } = useAuth();
  if (!user) {
    return (
      <Card title="Account">
        <p className="text-sm text-base-content/70">
          Login to enable cloud sync features and access your sessions across devices.
        </p>
        <LoginForm isLoggingIn={isLoggingIn} signInAddress={signInAddress} onLogin={login} />
      </Card>
    );
  }
  const name = displayName(user);
  return (
    <Card title="Account">
      <div className="flex items-center gap-4">
        <Avatar name={name} url={user.avatarUrl} className="h-16 w-16 text-2xl" />
        <div>
          <p className="text-xl font-semibold">{name}</p>
          <p className="text-base-content/60">@{user.username}</p>
        </div>
      </div>
      <div className="divider my-0" />
      <div className="flex items-center justify-between text-sm">
        <span>Connected Server</span>
        <span className="flex items-center gap-2 font-mono">
          <span className="h-2 w-2 rounded-full bg-success" aria-hidden />
          {user.serverUrl}
        </span>
      </div>
      {user.tenantName && (
        <div className="flex items-center justify-between text-sm">
          <span>Organization</span>
          <span>{user.tenantName}</span>
        </div>
      )}
      <div className="divider my-0" />
      <button type="button" className="btn btn-outline btn-error" onClick={logout}>
        <LogOut className="h-4 w-4" aria-hidden />
        Logout
      </button>
    </Card>
  );
}

function HelpTourCard() {
  const navigate = useNavigate();
  const { hasCompletedTour, resetTour } = useOnboardingStore();
  return (
    <Card title="Help & Tour">
      <p className="text-sm text-base-content/70">
        Take a guided tour of Tessaroke to learn how to configure providers, sync sessions, and view analytics.
      </p>
      <div className="flex items-center justify-between gap-4 rounded-box bg-base-200 p-4">
        <div>
          <p className="font-medium">Onboarding Tour</p>
          <p className="text-sm text-base-content/70">
            {hasCompletedTour
              ? 'Restart the tour to see how to use Tessaroke'
              : 'Start the tour to learn about Tessaroke features'}
          </p>
        </div>
        <button
          type="button"
          className="btn btn-primary"
          onClick={() => {
            navigate('/');
            setTimeout(resetTour, 100);
          }}
        >
          <HelpCircle className="h-4 w-4" aria-hidden />
          {hasCompletedTour ? 'Restart Tour' : 'Start Tour'}
        </button>
      </div>
    </Card>
  );
}

const SLIDERS = [
  {
    label: 'Core Metrics Debounce',
    field: 'coreMetricsDebounceSeconds',
    unit: 's',
    min: 5,
    max: 60,
    step: 5,
    ticks: ['5s', '30s', '60s'],
    help: 'Wait time after file activity stops before processing core metrics',
  },
  {
    label: 'AI Processing Delay',
    field: 'aiProcessingDelayMinutes',
    unit: 'm',
    min: 1,
    max: 60,
    step: 1,
    ticks: ['1m', '30m', '60m'],
    help: 'Wait time after session ends before processing AI summaries (requires API key)',
  },
] as const;

function MetricsCard() {
  const { systemConfig, updateSystemConfig } = useConfigStore();
  return (
    <Card title="Metrics Processing">
      <p className="text-sm text-base-content/70">Configure when metrics are processed for your sessions.</p>
      {SLIDERS.map((slider) => {
        const value = systemConfig[slider.field];
        return (
          <div key={slider.field} className="flex flex-col gap-1">
            <label htmlFor={slider.field} className="flex justify-between">
              <span className="font-medium">{slider.label}</span>
              <span className="font-mono">
                {value}
                {slider.unit}
              </span>
            </label>
            <input
              id={slider.field}
              type="range"
              className="range range-primary range-sm w-full"
              min={slider.min}
              max={slider.max}
              step={slider.step}
              value={value}
              onChange={(event) => updateSystemConfig({ [slider.field]: Math.round(Number(event.target.value)) })}
            />
            <div className="flex justify-between text-xs text-base-content/60">
              {slider.ticks.map((tick) => (
                <span key={tick}>{tick}</span>
              ))}
            </div>
            <p className="text-xs text-base-content/60">{slider.help}</p>
          </div>
        );
      })}
      <div role="note" className="alert alert-info text-sm">
        <div>
          <p>
            <strong>Core Metrics:</strong> Basic statistics (performance, usage, errors) processed locally without AI.
          </p>
          <p className="mt-1">
            <strong>AI Processing:</strong> Advanced summaries and quality scores generated using your configured AI API.
          </p>
        </div>
      </div>
    </Card>
  );
}

function AboutCard() {
  const { currentVersion, latestVersion, hasUpdate } = useUpdater();
  const row = (label: string, value: ReactNode) => (
    <div className="flex justify-between text-sm">
      <span className="text-base-content/70">{label}</span>
      <span>{value}</span>
    </div>
  );
  return (
    <Card title="About">
      {row('Version', currentVersion ?? '…')}
      {hasUpdate && row('Latest Version', <span className="text-warning">{latestVersion}</span>)}
      {/* What runs this page: the desktop window or a browser tab on browser mode. */}
      {inBrowser() ? (
        <>
          {row('Build', 'Browser mode')}
          {row('Platform', 'Web browser')}
        </>
      ) : (
        <>
          {row('Build', 'Desktop')}
          {row('Platform', 'GTK WebKit')}
        </>
      )}
      <UpdateStatus />
    </Card>
  );
}

/** The header's "Update" button asks for one download; it is started once, never again on failure. */
function useAutoDownload(): void {
  const location = useLocation();
  const requested = (location.state as { autoDownload?: boolean } | null)?.autoDownload === true;
  const { hasUpdate, isDownloading, isInstalling, downloadAndInstall } = useUpdater();
  const started = useRef(false);
  useEffect(() => {
    if (!requested || started.current || !hasUpdate || isDownloading || isInstalling) return;
    started.current = true;
    void downloadAndInstall();
  }, [requested, hasUpdate, isDownloading, isInstalling, downloadAndInstall]);
}

export function SettingsPage() {
  const navigate = useNavigate();
  const hasUpdate = useUpdater((state) => state.hasUpdate);
  useAutoDownload();
  return (
    <div className="flex flex-col gap-6 p-6">
      <div className="flex items-start justify-between">
        <div>
          <h1 className="text-3xl font-bold">Settings</h1>
          <p className="text-base-content/70">Manage your account and application settings</p>
        </div>
        <button type="button" className="btn btn-outline btn-sm" onClick={() => navigate('/logs')}>
          <FileText className="h-4 w-4" aria-hidden />
          Logs
        </button>
      </div>
      {hasUpdate && <UpdateAvailableCard />}
      <AccountCard />
      <AiProcessingCard />
      <HelpTourCard />
      <MetricsCard />
      <AboutCard />
    </div>
  );
}
