// stand-in: replaced at merge
import { Meh, ThumbsDown, ThumbsUp } from 'lucide-react';
import type { SessionRating } from '../shell';

const RATINGS: [SessionRating, typeof ThumbsUp][] = [
  ['thumbs_up', ThumbsUp],
  ['meh', Meh],
  ['thumbs_down', ThumbsDown],
];

export function QuickRating({
  currentRating,
  onRate,
  disabled,
}: {
  sessionId?: string;
  currentRating?: string | null;
  onRate: (rating: SessionRating) => void;
  disabled?: boolean;
  compact?: boolean;
}) {
  return (
    <span className="join">
      {RATINGS.map(([rating, Mark]) => (
        <button
          key={rating}
          type="button"
          title={rating}
          disabled={disabled}
          className={`btn join-item btn-xs ${currentRating === rating ? 'btn-primary' : 'btn-ghost'}`}
          onClick={(event) => {
            event.stopPropagation();
            onRate(rating);
          }}
        >
          <Mark size={14} />
        </button>
      ))}
    </span>
  );
}
