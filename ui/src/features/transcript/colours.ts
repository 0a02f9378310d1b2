import type { ColourRole } from './types';

// Whole class names, so the style sheet build finds every one it must keep.
export const TEXT: Record<ColourRole, string> = {
  primary: 'text-primary',
  secondary: 'text-secondary',
  accent: 'text-accent',
  info: 'text-info',
  success: 'text-success',
  warning: 'text-warning',
  error: 'text-error',
  neutral: 'text-neutral-content',
  muted: 'text-base-content/50',
};

export const BORDER: Record<ColourRole, string> = {
  primary: 'border-l-primary',
  secondary: 'border-l-secondary',
  accent: 'border-l-accent',
  info: 'border-l-info',
  success: 'border-l-success',
  warning: 'border-l-warning',
  error: 'border-l-error',
  neutral: 'border-l-neutral',
  muted: 'border-l-base-300',
};

export const BADGE: Record<ColourRole, string> = {
  primary: 'badge-primary',
  secondary: 'badge-secondary',
  accent: 'badge-accent',
  info: 'badge-info',
  success: 'badge-success',
  warning: 'badge-warning',
  error: 'badge-error',
  neutral: 'badge-neutral',
  muted: 'badge-ghost',
};
