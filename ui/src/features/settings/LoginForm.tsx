import { Settings } from 'lucide-react';
import { useState, type FormEvent } from 'react';

export const DEFAULT_LOGIN_SERVER = import.meta.env.VITE_DEFAULT_SERVER_URL ?? 'https://app.tessaroke.dev';
const EXAMPLE_SERVER = import.meta.env.VITE_EXAMPLE_SERVER_URL ?? 'https://tessaroke.example.com';

interface Props {
  isLoggingIn: boolean;
  /** Shown as a link when the sign-in page could not be opened in a new tab. */
  signInAddress?: string | null;
  onLogin: (serverUrl: string) => void;
}

export function LoginForm({ isLoggingIn, signInAddress = null, onLogin }: Props) {
  const [serverUrl, setServerUrl] = useState(DEFAULT_LOGIN_SERVER);
  const [showServer, setShowServer] = useState(false);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    onLogin(serverUrl);
  };

  return (
    <div className="relative rounded-box bg-base-200 p-6">
      <div className="tooltip tooltip-left absolute top-3 right-3" data-tip="Settings">
        <button
          type="button"
          className="btn btn-circle btn-ghost btn-sm"
          aria-label="Settings"
          disabled={isLoggingIn}
          onClick={() => setShowServer(!showServer)}
        >
          <Settings className="h-4 w-4" aria-hidden />
        </button>
      </div>
      <div className="mb-4 flex flex-col items-center gap-1">
        <div className="flex items-center gap-2">
          <img src="/logo-32-optimized.png" alt="Tessaroke" className="h-8 w-8 rounded" />
          <span className="text-xl font-bold text-primary">Tessaroke</span>
        </div>
        <p className="text-sm">Sign In to Continue</p>
      </div>
      <form className="mx-auto flex max-w-sm flex-col gap-3" onSubmit={submit}>
        {showServer && (
          <label className="flex flex-col gap-1 text-sm">
            Server URL
            <input
              type="url"
              className="input input-bordered input-sm w-full"
              placeholder={EXAMPLE_SERVER}
              value={serverUrl}
              disabled={isLoggingIn}
              onChange={(event) => setServerUrl(event.target.value)}
            />
          </label>
        )}
        <button type="submit" className="btn btn-primary" disabled={isLoggingIn || serverUrl.trim() === ''}>
          {isLoggingIn ? (
            <>
              <span className="loading loading-spinner loading-sm" />
              Signing In...
            </>
          ) : (
            'Sign In'
          )}
        </button>
      </form>
      <p className="mt-3 text-center text-xs text-base-content/60">This will open your browser to complete the OAuth flow</p>
      {isLoggingIn && signInAddress && (
        <p className="mt-2 text-center text-sm">
          The browser blocked the new tab.{' '}
          <a className="link link-primary" href={signInAddress} target="_blank" rel="noopener noreferrer">
            Open the sign-in page
          </a>
        </p>
      )}
    </div>
  );
}
