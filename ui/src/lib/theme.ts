import { useEffect } from 'react';
import { create } from 'zustand';
import { setTheme as setWindowTheme } from '../shell';

export type ThemeName = 'tessaroke-light' | 'tessaroke-dark';
export const THEME_STORAGE_KEY = 'theme';

/** Anything but the dark theme's name, a missing key included, is the light theme. */
export function storedTheme(storage: Storage = localStorage): ThemeName {
  return storage.getItem(THEME_STORAGE_KEY) === 'tessaroke-dark' ? 'tessaroke-dark' : 'tessaroke-light';
}

/** Document attribute, stored key and the native window's appearance, in that order. */
export function applyTheme(theme: ThemeName): void {
  document.documentElement.setAttribute('data-theme', theme);
  localStorage.setItem(THEME_STORAGE_KEY, theme);
  setWindowTheme(theme === 'tessaroke-dark' ? 'dark' : 'light').catch((error: unknown) =>
    console.warn('Failed to set native window theme:', error),
  );
}

const useThemeState = create<{ theme: ThemeName; set: (theme: ThemeName) => void }>()((set) => ({
  theme: storedTheme(),
  set: (theme) => set({ theme }),
}));

export function useTheme(): { theme: ThemeName; toggleTheme: () => void } {
  const { theme, set } = useThemeState();
  // Applied on mount too, so a stray stored value is replaced by the theme's name at once.
  useEffect(() => applyTheme(theme), [theme]);
  return {
    theme,
    toggleTheme: () => set(theme === 'tessaroke-dark' ? 'tessaroke-light' : 'tessaroke-dark'),
  };
}
