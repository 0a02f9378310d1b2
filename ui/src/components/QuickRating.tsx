import { Meh, ThumbsDown, ThumbsUp, type LucideIcon } from 'lucide-react';
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import type { SessionRating } from '../shell';

type Size = 'sm' | 'md' | 'lg';

interface RatingLook {
  label: string;
  icon: LucideIcon;
  badge: string;
  square: string;
}

export const RATINGS: Record<SessionRating, RatingLook> = {
  thumbs_up: { label: 'Thumbs Up', icon: ThumbsUp, badge: 'badge-success', square: 'bg-success/20 text-success' },
  meh: { label: 'Meh / So-So', icon: Meh, badge: 'badge-warning', square: 'bg-warning/20 text-warning' },
  thumbs_down: { label: 'Thumbs Down', icon: ThumbsDown, badge: 'badge-error', square: 'bg-error/20 text-error' },
};
const UNRATED: RatingLook = { label: 'Not Rated', icon: ThumbsUp, badge: 'badge-ghost opacity-60', square: 'bg-base-200 text-base-content/40' };

/** Any stored value that is not a known rating reads as unrated. */
export function ratingLook(rating: string | null | undefined): RatingLook & { rated: boolean } {
  const known = rating && rating in RATINGS ? RATINGS[rating as SessionRating] : null;
  return known ? { ...known, rated: true } : { ...UNRATED, rated: false };
}

const ICON_SIZE: Record<Size, number> = { sm: 12, md: 14, lg: 18 };
const CHOICES: SessionRating[] = ['thumbs_down', 'meh', 'thumbs_up'];
const OUTSIDE_WATCH_DELAY_MS = 100;

export interface QuickRatingProps {
  rating: string | null | undefined;
  onRate?: (rating: SessionRating) => void;
  disabled?: boolean;
  size?: Size;
  compact?: boolean;
}

export function QuickRating({ rating, onRate, disabled = false, size = 'md', compact = false }: QuickRatingProps) {
  const [open, setOpen] = useState(false);
  const control = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const usable = Boolean(onRate) && !disabled;
  const look = ratingLook(rating);
  const Icon = look.rated ? look.icon : ThumbsUp;

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && setOpen(false);
    const onPress = (event: globalThis.MouseEvent) => {
      const target = event.target as Node;
      if (!popup.current?.contains(target) && !control.current?.contains(target)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    // The press that opened the pop-up must not close it again.
    const timer = setTimeout(() => document.addEventListener('mousedown', onPress), OUTSIDE_WATCH_DELAY_MS);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress);
    };
  }, [open]);

  const toggle = (event: MouseEvent) => {
    event.stopPropagation();
    event.preventDefault();
    if (usable) setOpen((was) => !was);
  };
  const choose = (event: MouseEvent, choice: SessionRating) => {
    event.stopPropagation();
    event.preventDefault();
    setOpen(false);
    onRate?.(choice);
  };

  const iconSize = ICON_SIZE[size];
  const dim = usable ? '' : 'opacity-50';
  const cursor = usable ? 'cursor-pointer' : 'cursor-default';
  return (
    <span className="relative inline-flex">
      <button
        ref={control}
        type="button"
        title={usable ? 'Click to rate' : look.label}
        aria-label={usable ? `Rating: ${look.label}. Click to rate` : `Rating: ${look.label}`}
        className={
          compact
            ? `inline-flex h-6 w-6 items-center justify-center rounded ${look.square} ${dim} ${cursor}`
            : `badge ${look.badge} badge-${size} gap-1 ${dim} ${cursor}`
        }
        onClick={toggle}
      >
        <Icon size={iconSize} className={look.rated ? '' : 'opacity-50'} />
        {!compact && size !== 'sm' && <span>{look.rated ? look.label : 'Rate'}</span>}
      </button>
      {open && (
        // Clicks inside must not reach a card under the pop-up.
        <div
          ref={popup}
          role="menu"
          className="absolute bottom-full left-1/2 z-30 mb-1 flex -translate-x-1/2 gap-1 rounded-lg border border-base-300 bg-base-100 p-1 shadow-lg"
          onClick={(event) => event.stopPropagation()}
        >
          {CHOICES.map((choice) => {
            const { icon: ChoiceIcon, label, square } = RATINGS[choice];
            return (
              <button
                key={choice}
                type="button"
                role="menuitem"
                title={label}
                aria-label={label}
                className={`inline-flex h-8 w-8 items-center justify-center rounded ${square} hover:brightness-110`}
                onClick={(event) => choose(event, choice)}
              >
                <ChoiceIcon size={16} />
              </button>
            );
          })}
        </div>
      )}
    </span>
  );
}
