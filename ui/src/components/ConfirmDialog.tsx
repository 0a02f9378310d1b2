import { useId } from 'react';

export type ConfirmVariant = 'info' | 'warning' | 'error' | 'success';

const CONFIRM_CLASS: Record<ConfirmVariant, string> = {
  info: 'btn-primary',
  warning: 'btn-warning',
  error: 'btn-error',
  success: 'btn-success',
};

interface Props {
  isOpen: boolean;
  title: string;
  /** Line breaks are kept. */
  message: string;
  confirmText?: string;
  cancelText?: string;
  variant?: ConfirmVariant;
  onConfirm: () => void;
  onCancel: () => void;
}

/** Only the two buttons close it: a click beside the box must not answer for the user. */
export function ConfirmDialog({
  isOpen,
  title,
  message,
  confirmText = 'Confirm',
  cancelText = 'Cancel',
  variant = 'info',
  onConfirm,
  onCancel,
}: Props) {
  const titleId = useId();
  if (!isOpen) return null;
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true" aria-labelledby={titleId}>
      <div className="modal-box">
        <h3 id={titleId} className="text-lg font-bold">
          {title}
        </h3>
        <p className="py-4 text-sm whitespace-pre-line">{message}</p>
        <div className="modal-action">
          <button type="button" className="btn btn-sm" onClick={onCancel}>
            {cancelText}
          </button>
          <button type="button" className={`btn btn-sm ${CONFIRM_CLASS[variant]}`} onClick={onConfirm}>
            {confirmText}
          </button>
        </div>
      </div>
      <div className="modal-backdrop" aria-hidden />
    </div>
  );
}
