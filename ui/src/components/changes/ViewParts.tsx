// Pieces the three file views share: the loading state, the error and empty states, and the
// expand and collapse buttons.
import { Info } from 'lucide-react';
import { type ReactNode, useState } from 'react';

export const Spinner = () => (
  <div className="flex justify-center py-12">
    <span className="loading loading-spinner loading-lg text-primary" />
  </div>
);

export function ErrorState({ title, error }: { title: string; error: unknown }) {
  return (
    <div role="alert" className="alert alert-error">
      <div>
        <h3 className="font-semibold">{title}</h3>
        <p className="text-sm">{error instanceof Error ? error.message : String(error)}</p>
      </div>
    </div>
  );
}

export function EmptyState({ icon, title, children }: { icon?: ReactNode; title: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-2 py-12 text-center">
      {icon}
      <h3 className="text-lg font-semibold">{title}</h3>
      {children && <p className="max-w-md text-sm text-base-content/70">{children}</p>}
    </div>
  );
}

export function ExpandButtons({ onExpand, onCollapse }: { onExpand: () => void; onCollapse: () => void }) {
  return (
    <div className="join">
      <button type="button" className="btn btn-sm join-item" onClick={onExpand}>
        Expand All
      </button>
      <button type="button" className="btn btn-sm join-item" onClick={onCollapse}>
        Collapse All
      </button>
    </div>
  );
}

/** The entries a view has opened, by key; none at first. */
export function useExpandedSet() {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  return {
    expanded,
    toggle: (key: string) =>
      setExpanded((current) => {
        const next = new Set(current);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        return next;
      }),
    expandAll: (keys: Iterable<string>) => setExpanded(new Set(keys)),
    collapseAll: () => setExpanded(new Set()),
  };
}

/** A row of joined buttons of which one is chosen. */
export function ChoiceButtons<T extends string>({
  choices,
  value,
  onChange,
  size = 'btn-sm',
}: {
  choices: ReadonlyArray<readonly [T, string]>;
  value: T;
  onChange: (value: T) => void;
  size?: 'btn-sm' | 'btn-xs';
}) {
  return (
    <div className="join">
      {choices.map(([choice, label]) => (
        <button
          key={choice}
          type="button"
          className={`btn ${size} join-item ${value === choice ? 'btn-active btn-primary' : ''}`}
          aria-pressed={value === choice}
          onClick={() => onChange(choice)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function SummaryCard({ children, actions }: { children: ReactNode; actions: ReactNode }) {
  return (
    <div className="card border border-base-300 bg-base-100 shadow-sm">
      <div className="card-body flex-row flex-wrap items-center gap-3 p-4">
        {children}
        <div className="ml-auto flex flex-wrap items-center gap-2">{actions}</div>
      </div>
    </div>
  );
}

export function InfoBanner({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div role="status" className="alert alert-info alert-soft items-start">
      <Info className="h-5 w-5 shrink-0" />
      <div>
        <h3 className="font-semibold">{title}</h3>
        <p className="text-sm">{children}</p>
      </div>
    </div>
  );
}
