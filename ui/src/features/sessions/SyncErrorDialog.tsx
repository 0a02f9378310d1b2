import { Modal } from './Modal';

export function SyncErrorDialog({
  value,
  onRetry,
  onClose,
}: {
  value: { sessionId: string; error: string } | null;
  onRetry: (sessionId: string) => void;
  onClose: () => void;
}) {
  if (!value) return null;
  return (
    <Modal title="Sync Failed" titleClassName="text-error">
        <p className="mt-3 break-all text-sm">Session ID: {value.sessionId}</p>
        <pre className="mt-3 max-h-64 overflow-auto whitespace-pre-wrap break-words rounded-box bg-base-200 p-3 font-mono text-sm">
          {value.error}
        </pre>
        <div className="modal-action">
          <button type="button" className="btn btn-primary" onClick={() => onRetry(value.sessionId)}>
            Retry Upload
          </button>
          <button type="button" className="btn" onClick={onClose}>
            Close
          </button>
        </div>
    </Modal>
  );
}
