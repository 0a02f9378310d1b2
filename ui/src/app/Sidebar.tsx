import { CloudUpload, ExternalLink, FileText, Folder, Home, Settings } from 'lucide-react';
import { useLocation, useNavigate } from 'react-router-dom';
import { providerCatalog } from '../features/providers/catalog';
import { ALL_PROVIDERS_STATE } from '../features/sessions/storage';
import { useAuth } from '../lib/auth';
import { openUrl } from '../shell';
import { isNavItemActive } from './navigation';
import { ProviderNavItem } from './ProviderNavItem';

interface PlainItem {
  label: string;
  path: string;
  Icon: typeof Home;
  tour?: string;
}

const MAIN: PlainItem[] = [
  { label: 'Dashboard', path: '/', Icon: Home },
  { label: 'All Sessions', path: '/sessions', Icon: FileText, tour: 'sessions-nav' },
  { label: 'Projects', path: '/projects', Icon: Folder },
];

const SYSTEM: PlainItem[] = [
  { label: 'Upload Queue', path: '/upload-queue', Icon: CloudUpload, tour: 'upload-queue-nav' },
  { label: 'Settings', path: '/settings', Icon: Settings, tour: 'settings-nav' },
];

export function Sidebar() {
  const navigate = useNavigate();
  const { pathname, search } = useLocation();
  const { user } = useAuth();

  const plain = (items: PlainItem[], kind: 'main' | 'system') =>
    items.map(({ label, path, Icon, tour }) => (
      <li key={path}>
        <button
          type="button"
          data-tour={tour}
          title={label}
          className={`nav-item ${isNavItemActive({ kind, path }, pathname, search) ? 'nav-item-active' : ''}`}
          // All Sessions means every provider, whatever filter the list kept from a provider link.
          onClick={() => navigate(path, path === '/sessions' ? { state: ALL_PROVIDERS_STATE } : undefined)}
        >
          <Icon className="h-6 w-6 shrink-0" strokeWidth={1.5} aria-hidden />
          <span className="nav-label">{label}</span>
        </button>
      </li>
    ));

  return (
    // Below 1024 px the column keeps only its icons, so that the page keeps the width.
    <nav
      className="flex w-16 shrink-0 flex-col overflow-x-hidden overflow-y-auto border-r border-base-300 bg-base-100 p-2 lg:w-64 lg:p-3"
      aria-label="Main"
    >
      <ul className="flex flex-col gap-1">{plain(MAIN, 'main')}</ul>
      <h2 className="nav-heading">Providers</h2>
      <ul className="flex flex-col gap-1">
        {providerCatalog.map((provider) => (
          <ProviderNavItem
            key={provider.id}
            provider={provider}
            active={isNavItemActive({ kind: 'provider', providerId: provider.id }, pathname, search)}
            onProviderPage={pathname === `/provider/${provider.id}`}
            onNavigate={navigate}
          />
        ))}
      </ul>
      <h2 className="nav-heading">System</h2>
      <ul className="flex flex-col gap-1">{plain(SYSTEM, 'system')}</ul>
      {user && (
        <div className="mt-auto border-t border-base-300 pt-3">
          <button
            type="button"
            className="nav-item"
            title="Visit Tessaroke"
            onClick={() => openUrl(user.serverUrl).catch((error: unknown) => console.error('Failed to open link:', error))}
          >
            <img src="/logo-32-optimized.png" alt="Tessaroke" className="h-5 w-5 shrink-0 rounded" />
            <span className="nav-label flex-1 text-left">Visit Tessaroke</span>
            <ExternalLink className="hidden h-4 w-4 lg:block" aria-hidden />
          </button>
        </div>
      )}
    </nav>
  );
}
