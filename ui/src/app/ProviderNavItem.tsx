import { Settings } from 'lucide-react';
import { ProviderIcon, type ProviderCatalogEntry } from '../features/providers/catalog';
import { useProviderConfig, useProviderFolders } from '../features/providers/hooks';

interface Props {
  provider: ProviderCatalogEntry;
  active: boolean;
  /** The provider's own page is open: the gear stays shown. */
  onProviderPage: boolean;
  onNavigate: (path: string) => void;
}

export function ProviderNavItem({ provider, active, onProviderPage, onNavigate }: Props) {
  const config = useProviderConfig(provider.id);
  const folders = useProviderFolders(provider, config.data?.homeDirectory || provider.defaultHomeDirectory);
  // Not answered yet is not unavailable.
  const unavailable = folders.home === false || config.data?.enabled === false;
  const page = `/provider/${provider.id}`;
  // The highlighted item stays legible: dimming it would wash out its text on the highlight.
  const dim = unavailable && !active;

  return (
    <li className="group relative">
      <button
        type="button"
        title={provider.name}
        className={`nav-item ${active ? 'nav-item-active' : ''} ${dim ? 'opacity-60' : ''}`}
        onClick={() => onNavigate(unavailable ? page : `/sessions?provider=${provider.id}`)}
      >
        <ProviderIcon providerId={provider.id} className={dim ? 'opacity-50 grayscale' : ''} />
        <span className={`nav-label ${dim ? 'text-base-content/50' : ''}`}>{provider.name}</span>
      </button>
      <div
        className={`tooltip tooltip-left absolute top-1/2 right-1 -translate-y-1/2 ${onProviderPage ? 'hidden lg:block' : 'hidden lg:group-hover:block'}`}
        data-tip="Agent Settings"
      >
        <button
          type="button"
          aria-label="Agent Settings"
          className={`btn btn-ghost btn-xs btn-square ${active ? 'text-white' : ''}`}
          onClick={(event) => {
            event.stopPropagation();
            onNavigate(page);
          }}
        >
          <Settings className="h-3.5 w-3.5" aria-hidden />
        </button>
      </div>
    </li>
  );
}
