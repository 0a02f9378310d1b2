import { create } from 'zustand';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  type: ToastType;
  /** May hold line breaks. */
  message: string;
  /** Milliseconds; 5000 when absent. */
  duration?: number;
  /** A page of the app the message points to, drawn as a link after it. */
  link?: ToastLink;
}

export interface ToastLink {
  label: string;
  to: string;
}

export const DEFAULT_TOAST_DURATION_MS = 5_000;

type Notify = (message: string, duration?: number) => void;

interface ToastState {
  toasts: Toast[];
  addToast: (type: ToastType, message: string, duration?: number, link?: ToastLink) => void;
  removeToast: (id: string) => void;
  success: Notify;
  error: Notify;
  info: Notify;
  warning: Notify;
}

function newToastId(): string {
  const random = Array.from({ length: 9 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `toast-${Date.now()}-${random}`;
}

export const useToastStore = create<ToastState>()((set, get) => ({
  toasts: [],
  addToast: (type, message, duration, link) => {
    const toast: Toast = {
      id: newToastId(),
      type,
      message,
      ...(duration === undefined ? {} : { duration }),
      ...(link === undefined ? {} : { link }),
    };
    set((state) => ({ toasts: [...state.toasts, toast] }));
    setTimeout(() => get().removeToast(toast.id), duration ?? DEFAULT_TOAST_DURATION_MS);
  },
  removeToast: (id) => set((state) => ({ toasts: state.toasts.filter((toast) => toast.id !== id) })),
  success: (message, duration) => get().addToast('success', message, duration),
  error: (message, duration) => get().addToast('error', message, duration),
  info: (message, duration) => get().addToast('info', message, duration),
  warning: (message, duration) => get().addToast('warning', message, duration),
}));
