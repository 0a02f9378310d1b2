import { BookOpen, CloudUpload, HelpCircle, LogOut, Moon, Sun } from 'lucide-react';
import { useEffect } from 'react';
import { useNavigate } from 'react-router-dom';
import { Avatar } from '../components/Avatar';
import { displayName, useAuth } from '../lib/auth';
import { useTheme } from '../lib/theme';
import { useOnboardingStore } from '../stores/onboardingStore';
import { useUpdater } from '../stores/updaterStore';

const DOCS_URL = import.meta.env.VITE_DOCS_URL ?? 'https://docs.tessaroke.dev';

export function Header() {
  const navigate = useNavigate();
  const { user, logout } = useAuth();
  const { theme, toggleTheme } = useTheme();
  const { hasUpdate, latestVersion, checkForUpdates } = useUpdater();
  const startTour = useOnboardingStore((state) => state.startTour);

  // The header mounts once per start, after the database is open.
  useEffect(() => {
    void checkForUpdates();
  }, [checkForUpdates]);

  const takeTour = () => {
    navigate('/');
    setTimeout(startTour, 100);
  };
  const dark = theme === 'tessaroke-dark';
  const name = user ? displayName(user) : '';

  return (
    <header className="flex h-12 items-center justify-between border-b border-base-300 bg-base-100 px-4">
      <div className="flex items-center gap-2">
        <img src="/logo-44-optimized.png" alt="Tessaroke" className="h-8 w-8 rounded-lg" />
        <span className="text-lg font-bold text-primary">Tessaroke</span>
      </div>
      <div className="flex items-center gap-2">
        {hasUpdate && (
          <div className="tooltip tooltip-bottom" data-tip={`Update available: v${latestVersion}`}>
            <button
              type="button"
              className="btn btn-warning btn-sm"
              onClick={() => navigate('/settings', { state: { autoDownload: true } })}
            >
              <CloudUpload className="h-4 w-4" aria-hidden />
              <span className="max-[40rem]:hidden">Update</span>
            </button>
          </div>
        )}
        <div className="tooltip tooltip-bottom" data-tip="Documentation">
          <a href={DOCS_URL} target="_blank" rel="noreferrer" className="btn btn-circle btn-ghost btn-sm" aria-label="Documentation">
            <BookOpen className="h-5 w-5" aria-hidden />
          </a>
        </div>
        <div className="tooltip tooltip-bottom" data-tip="Take a tour">
          <button type="button" className="btn btn-circle btn-ghost btn-sm" aria-label="Take a tour" onClick={takeTour}>
            <HelpCircle className="h-5 w-5" aria-hidden />
          </button>
        </div>
        <div className="tooltip tooltip-bottom" data-tip={dark ? 'Switch to light mode' : 'Switch to dark mode'}>
          <button
            type="button"
            className="btn btn-circle btn-ghost btn-sm"
            aria-label={dark ? 'Switch to light mode' : 'Switch to dark mode'}
            onClick={toggleTheme}
          >
            {dark ? <Sun className="h-5 w-5" aria-hidden /> : <Moon className="h-5 w-5" aria-hidden />}
          </button>
        </div>
        {user ? (
          <div className="flex items-center gap-2">
            <div className="text-right leading-tight">
              <div className="text-sm font-medium">{name}</div>
              <div className="text-xs text-base-content/60">@{user.username}</div>
            </div>
            <Avatar name={name} url={user.avatarUrl} className="h-6 w-6 text-xs max-[40rem]:hidden" />
            <div className="tooltip tooltip-bottom" data-tip="Logout">
              <button type="button" className="btn btn-circle btn-error btn-sm" aria-label="Logout" onClick={logout}>
                <LogOut className="h-4 w-4" aria-hidden />
              </button>
            </div>
          </div>
        ) : (
          <button type="button" className="btn btn-primary btn-sm" onClick={() => navigate('/settings')}>
            Login
          </button>
        )}
      </div>
    </header>
  );
}
