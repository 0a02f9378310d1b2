import { Modal } from './Modal';
import type { ProcessingMode } from './processing';

const CHOICES: { mode: ProcessingMode; heading: string; text: string; points: string[] }[] = [
  {
    mode: 'core',
    heading: 'Core Metrics Only',
    text: 'Quickly calculate performance, usage, quality, and engagement metrics for all sessions.',
    points: ['✓ Fast processing (no delays)', '✓ No AI API costs', '✓ Re-processes ALL sessions', '✓ Updates metrics immediately'],
  },
  {
    mode: 'full',
    heading: 'Full Processing (Core + AI)',
    text: 'Calculate core metrics plus AI-generated summaries, quality assessments, and phase analysis.',
    points: [
      '✓ Complete session analysis',
      '✓ AI summaries and insights',
      '✓ Only processes unfinished sessions',
      '⚠ Slower (2s delay between requests)',
      '⚠ Uses AI API credits',
    ],
  },
];

export function ProcessingModeDialog({
  isOpen,
  count,
  onChoose,
  onCancel,
}: {
  isOpen: boolean;
  count: number;
  onChoose: (mode: ProcessingMode) => void;
  onCancel: () => void;
}) {
  if (!isOpen) return null;
  return (
    <Modal title="Choose Processing Mode" boxClassName="max-w-2xl">
        <p className="py-3 text-base-content/80">
          You are about to process {count} {count === 1 ? 'session' : 'sessions'}. Choose how you want to process them:
        </p>
        <div className="grid gap-3 sm:grid-cols-2">
          {CHOICES.map((choice) => (
            <button
              key={choice.mode}
              type="button"
              className="card border border-base-300 bg-base-200/50 text-left transition hover:border-primary hover:bg-primary/5"
              onClick={() => onChoose(choice.mode)}
            >
              <span className="card-body gap-2 p-4">
                <span className="font-semibold">{choice.heading}</span>
                <span className="text-sm text-base-content/70">{choice.text}</span>
                <ul className="text-sm">
                  {choice.points.map((point) => (
                    <li key={point} className={point.startsWith('⚠') ? 'text-warning' : 'text-success'}>
                      {point}
                    </li>
                  ))}
                </ul>
              </span>
            </button>
          ))}
        </div>
        <div className="modal-action">
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
        </div>
    </Modal>
  );
}
