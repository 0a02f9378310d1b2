// Moves of the tour that first open another screen; every other move only changes the step.

export interface TourMove {
  /** The screen to open first, or none. */
  path?: string;
  next: number;
}

const NEXT_OPENS: Record<number, string> = {
  2: '/provider/claude-code',
  7: '/sessions',
  9: '/upload-queue',
  11: '/settings',
  12: '/',
};

const BACK_OPENS: Record<number, string> = {
  3: '/',
  8: '/provider/claude-code',
  10: '/sessions',
  11: '/upload-queue',
  12: '/upload-queue',
  13: '/settings',
};

export function tourMove(index: number, direction: 'next' | 'back'): TourMove {
  const next = direction === 'next' ? index + 1 : index - 1;
  const path = (direction === 'next' ? NEXT_OPENS : BACK_OPENS)[index];
  return path === undefined ? { next } : { path, next };
}
