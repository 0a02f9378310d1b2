import { beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({
  loadDatabase: vi.fn(),
  selectRows: vi.fn(),
  executeStatement: vi.fn(),
  setTheme: vi.fn(),
}));
vi.mock('../shell', () => shell);

const { getDatabase, initializeDatabase, resetDatabaseForTests } = await import('./database');
const { applyTheme, storedTheme } = await import('./theme');

beforeEach(() => {
  for (const fn of Object.values(shell)) fn.mockReset();
  resetDatabaseForTests();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('the local database', () => {
  it('is loaded once and handed back after', async () => {
    shell.loadDatabase.mockResolvedValue('sqlite:tessaroke.db');
    shell.selectRows.mockResolvedValue([{ n: 1 }]);
    expect(() => getDatabase()).toThrow('Database not initialized. Call initializeDatabase() first.');
    const [a, b] = await Promise.all([initializeDatabase(), initializeDatabase()]);
    expect(a).toBe(b);
    expect(await initializeDatabase()).toBe(a);
    expect(getDatabase()).toBe(a);
    expect(shell.loadDatabase).toHaveBeenCalledExactlyOnceWith('sqlite:tessaroke.db');
    expect(await a.select('SELECT 1 AS n')).toEqual([{ n: 1 }]);
    expect(shell.selectRows).toHaveBeenCalledWith('sqlite:tessaroke.db', 'SELECT 1 AS n', []);
  });

  it('keeps no failure: the next call tries again', async () => {
    shell.loadDatabase.mockRejectedValueOnce('disk I/O error').mockResolvedValue('sqlite:tessaroke.db');
    await expect(initializeDatabase()).rejects.toBe('disk I/O error');
    expect(console.error).toHaveBeenCalledWith('Failed to initialize database:', 'disk I/O error');
    await expect(initializeDatabase()).resolves.toBeTruthy();
    expect(shell.loadDatabase).toHaveBeenCalledTimes(2);
  });
});

describe('themes', () => {
  it.each([
    [null, 'tessaroke-light'],
    ['tessaroke-dark', 'tessaroke-dark'],
    ['tessaroke-light', 'tessaroke-light'],
    ['dark', 'tessaroke-light'],
  ])('a stored %j starts %s', (value, theme) => {
    localStorage.clear();
    if (value !== null) localStorage.setItem('theme', value);
    expect(storedTheme()).toBe(theme);
  });

  it('applies to the document, the stored key and the window, and survives a failing window', async () => {
    shell.setTheme.mockRejectedValue('no window');
    applyTheme('tessaroke-dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('tessaroke-dark');
    expect(localStorage.getItem('theme')).toBe('tessaroke-dark');
    expect(shell.setTheme).toHaveBeenCalledWith('dark');
    await vi.waitFor(() => expect(console.warn).toHaveBeenCalledWith('Failed to set native window theme:', 'no window'));
    shell.setTheme.mockResolvedValue(undefined);
    applyTheme('tessaroke-light');
    expect(shell.setTheme).toHaveBeenLastCalledWith('light');
  });
});
