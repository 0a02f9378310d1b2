import type { ReactNode } from 'react';

/** An open dialog with its heading as its name. */
export function Modal({
  title,
  titleClassName = '',
  boxClassName = '',
  children,
}: {
  title: string;
  titleClassName?: string;
  boxClassName?: string;
  children: ReactNode;
}) {
  const id = `modal-${title.toLowerCase().replace(/\W+/g, '-')}`;
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true" aria-labelledby={id}>
      <div className={`modal-box ${boxClassName}`}>
        <h3 id={id} className={`text-lg font-bold ${titleClassName}`}>
          {title}
        </h3>
        {children}
      </div>
    </div>
  );
}
