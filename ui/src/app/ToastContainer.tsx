import { CircleCheck, CircleX, Info, TriangleAlert } from 'lucide-react';
import { Link } from 'react-router-dom';
import { useToastStore, type ToastType } from '../stores/toastStore';

const LOOK: Record<ToastType, { className: string; Icon: typeof Info }> = {
  success: { className: 'alert-success', Icon: CircleCheck },
  error: { className: 'alert-error', Icon: CircleX },
  warning: { className: 'alert-warning', Icon: TriangleAlert },
  info: { className: 'alert-info', Icon: Info },
};

export function ToastContainer() {
  const toasts = useToastStore((state) => state.toasts);
  const removeToast = useToastStore((state) => state.removeToast);
  if (toasts.length === 0) return null;
  return (
    <div className="fixed inset-x-0 bottom-[5px] z-[9000] flex flex-col gap-2 px-2">
      {toasts.map((toast) => {
        const look = LOOK[toast.type];
        return (
          <div key={toast.id} role="alert" className={`alert w-full ${look?.className ?? ''}`}>
            {look && <look.Icon className="h-5 w-5 shrink-0" aria-hidden />}
            <span className="whitespace-pre-line break-words">
              {toast.message}
              {toast.link && (
                <>
                  {' '}
                  <Link to={toast.link.to} className="link font-medium" onClick={() => removeToast(toast.id)}>
                    {toast.link.label}
                  </Link>
                </>
              )}
            </span>
            <button
              type="button"
              className="btn btn-circle btn-ghost btn-sm"
              aria-label="Close"
              onClick={() => removeToast(toast.id)}
            >
              ✕
            </button>
          </div>
        );
      })}
    </div>
  );
}
