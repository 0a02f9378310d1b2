import { CloudUpload, Download, RefreshCw } from 'lucide-react';
import { useUpdater } from '../../stores/updaterStore';

export function UpdateAvailableCard() {
  const { latestVersion, currentVersion, isDownloading, isInstalling, downloadProgress, downloadAndInstall } = useUpdater();
  const busy = isDownloading || isInstalling;
  return (
    <section className="card bg-base-100 shadow-sm">
      <div className="card-body gap-4">
        <h2 className="card-title text-warning">Update Available</h2>
        <div role="status" className="alert alert-warning">
          <CloudUpload className="h-6 w-6" aria-hidden />
          <div>
            <p className="font-bold">Version {latestVersion} is now available</p>
            <p className="text-sm">
              You're currently running version {currentVersion}. Click below to download and install the update.
            </p>
          </div>
        </div>
        {busy ? (
          <div className="flex flex-col gap-2">
            <div className="flex justify-between text-sm">
              <span>{isInstalling ? 'Installing...' : 'Downloading...'}</span>
              <span>{downloadProgress}%</span>
            </div>
            <progress className="progress progress-success w-full" value={downloadProgress} max={100} />
            {isInstalling && (
              <p className="text-xs text-base-content/70">The app will restart automatically after installation completes.</p>
            )}
          </div>
        ) : (
          <button type="button" className="btn btn-success w-full" disabled={busy} onClick={() => void downloadAndInstall()}>
            <Download className="h-4 w-4" aria-hidden />
            Download and Install Update
          </button>
        )}
      </div>
    </section>
  );
}

/** The update part of the About card. */
export function UpdateStatus() {
  const { error, isUpToDate, currentVersion, hasUpdate, isChecking, checkForUpdates } = useUpdater();
  return (
    <>
      {error && (
        <>
          <div className="divider my-0" />
          <div role="alert" className="alert alert-error">
            <div>
              <p className="font-bold">Update Error</p>
              <p className="text-sm">{error}</p>
            </div>
          </div>
        </>
      )}
      {isUpToDate && (
        <>
          <div className="divider my-0" />
          <div role="status" className="alert alert-success">
            <div>
              <p className="font-bold">App is Up to Date</p>
              <p className="text-sm">You're running the latest version {currentVersion}</p>
            </div>
          </div>
        </>
      )}
      {!hasUpdate && !isChecking && (
        <>
          <div className="divider my-0" />
          <button type="button" className="btn btn-outline w-full" onClick={() => void checkForUpdates({ asked: true })}>
            <RefreshCw className="h-4 w-4" aria-hidden />
            Check for Updates
          </button>
        </>
      )}
    </>
  );
}
