// What a list shows instead of its entries: while loading, on failure, and with nothing in it.

export function LoadingSpinner({ label, className = 'py-16' }: { label: string; className?: string }) {
  return (
    <div className={`flex items-center justify-center ${className}`}>
      <span className="loading loading-spinner loading-lg text-primary" aria-label={label} />
    </div>
  );
}

export function ErrorAlert({ message }: { message: string }) {
  return (
    <div role="alert" className="alert alert-error">
      <span>{message}</span>
    </div>
  );
}

/** What is missing and where it comes from, with the one action that helps when there is one. */
export function EmptyState({ title, text, action }: { title: string; text: string; action?: { label: string; onClick: () => void } }) {
  return (
    <div className="card bg-base-100 shadow-sm">
      <div className="card-body items-center py-16 text-center">
        <h2 className="text-lg font-semibold">{title}</h2>
        <p className="text-base-content/60">{text}</p>
        {action && (
          <button type="button" className="btn btn-sm btn-primary mt-2" onClick={action.onClick}>
            {action.label}
          </button>
        )}
      </div>
    </div>
  );
}
