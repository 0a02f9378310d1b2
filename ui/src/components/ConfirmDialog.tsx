// stand-in: replaced at merge
export function ConfirmDialog({
  isOpen,
  title,
  message,
  confirmText = 'Confirm',
  cancelText = 'Cancel',
  variant = 'info',
  onConfirm,
  onCancel,
}: {
  isOpen: boolean;
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  variant?: 'info' | 'warning' | 'error' | 'success';
  onConfirm: () => void;
  onCancel: () => void;
}) {
  if (!isOpen) return null;
  const confirmClass = { info: 'btn-primary', warning: 'btn-warning', error: 'btn-error', success: 'btn-success' }[variant];
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true" aria-label={title}>
      <div className="modal-box">
        <h3 className="text-lg font-bold">{title}</h3>
        <p className="whitespace-pre-line py-4">{message}</p>
        <div className="modal-action">
          <button type="button" className="btn btn-sm" onClick={onCancel}>
            {cancelText}
          </button>
          <button type="button" className={`btn btn-sm ${confirmClass}`} onClick={onConfirm}>
            {confirmText}
          </button>
        </div>
      </div>
      <div className="modal-backdrop" />
    </div>
  );
}
