import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import App from './App';
import { getName, getVersion } from './shell';

vi.mock('./shell', () => ({ getName: vi.fn(), getVersion: vi.fn() }));
vi.mock('./analytics/hooks', () => ({ useAnalyticsPipelines: vi.fn() }));

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

it('shows the name and version from the back end and hides the loading screen', async () => {
  document.body.innerHTML = '<div id="loading-screen"></div>';
  vi.mocked(getName).mockResolvedValue('Tessaroke');
  vi.mocked(getVersion).mockResolvedValue('0.1.45');
  render(<App />);
  expect(await screen.findByRole('heading', { name: 'Tessaroke' })).toBeTruthy();
  expect(screen.getByText('Version 0.1.45')).toBeTruthy();
  // The loading screen is hidden by an effect, which may run after the heading is drawn.
  await waitFor(() => expect(document.getElementById('loading-screen')!.classList.contains('hidden')).toBe(true));
});

it('shows the error text unchanged when the back end refuses', async () => {
  vi.mocked(getName).mockRejectedValue('Command plugin:app|name not allowed by ACL');
  vi.mocked(getVersion).mockResolvedValue('0.1.45');
  render(<App />);
  expect((await screen.findByRole('alert')).textContent).toBe('Command plugin:app|name not allowed by ACL');
});
