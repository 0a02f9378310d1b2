import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { SetupInstructionsPanel } from './SetupInstructionsPanel';

afterEach(cleanup);

const panel = (installed: boolean) => (
  <SetupInstructionsPanel content={'# Cursor Setup\n\nInstall it.'} isProviderInstalled={installed} providerName="Cursor" />
);

describe('the setup guide', () => {
  it('opens when the folder check, answering after it was drawn, finds the tool missing', async () => {
    const { rerender } = render(panel(true));
    expect(screen.queryByRole('heading', { name: 'Cursor Setup' })).toBeNull();
    rerender(panel(false));
    expect(await screen.findByRole('heading', { name: 'Cursor Setup' })).toBeTruthy();
  });

  it('stays as the user left it', async () => {
    const { rerender } = render(panel(false));
    await screen.findByRole('heading', { name: 'Cursor Setup' });
    fireEvent.click(screen.getByRole('button', { name: 'Cursor Setup Instructions' }));
    expect(screen.queryByRole('heading', { name: 'Cursor Setup' })).toBeNull();
    rerender(panel(true));
    rerender(panel(false));
    expect(screen.queryByRole('heading', { name: 'Cursor Setup' })).toBeNull();
  });
});
