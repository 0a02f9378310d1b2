import { type ReactNode, useEffect } from 'react';

/** A box over the dimmed page; the backdrop, Escape or "Close" closes it. `actions` come before "Close". */
export function Overlay({
  label,
  onClose,
  boxClass,
  actions,
  children,
}: {
  label: string;
  onClose: () => void;
  boxClass: string;
  actions?: ReactNode;
  children: ReactNode;
}) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <dialog open className="modal modal-open" aria-label={label}>
      <div className={`modal-box ${boxClass}`}>
        {children}
        <div className="modal-action">
          {actions}
          <button type="button" className="btn btn-sm" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
      <button type="button" className="modal-backdrop" aria-label="Close" onClick={onClose} />
    </dialog>
  );
}
