import { cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Project } from '../../shell';

const shell = vi.hoisted(() => ({ getAllProjects: vi.fn(), openUrl: vi.fn() }));
vi.mock('../../shell', () => shell);

const { ProjectsPage } = await import('./ProjectsPage');

const project = (id: string, updatedAt: number): Project => ({
  id,
  name: id,
  githubRepo: null,
  cwd: `/work/${id}`,
  type: 'generic',
  createdAt: 0,
  updatedAt,
  sessionCount: 1,
});

afterEach(cleanup);

describe('projects page', () => {
  it('keeps the order received and shows each project\'s update date as its last activity', async () => {
    // Received most recently updated first; a card's own date does not reorder them.
    shell.getAllProjects.mockResolvedValue([project('later', Date.UTC(2026, 0, 5, 12)), project('earlier', Date.UTC(2026, 5, 1, 12))]);
    render(
      <MemoryRouter>
        <ProjectsPage />
      </MemoryRouter>,
    );
    const cards = await screen.findAllByRole('link', { name: /^Project / });
    expect(cards.map((card) => card.getAttribute('aria-label'))).toEqual(['Project later', 'Project earlier']);
    expect(cards[0]!.textContent).toContain('Last activity: Jan 5, 2026');
    expect(cards[1]!.textContent).toContain('Last activity: Jun 1, 2026');
  });
});
