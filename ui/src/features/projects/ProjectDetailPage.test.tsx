import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Project } from '../../shell';

const shell = vi.hoisted(() => ({
  getProjectById: vi.fn(),
  scanClaudeFiles: vi.fn(),
  executeSql: vi.fn(),
  loadConfig: vi.fn(),
  onConfigChanged: vi.fn(async () => async () => {}),
  onSessionUpdated: vi.fn(async () => async () => {}),
  openFolderInOs: vi.fn(),
  quickRateSession: vi.fn(),
  login: vi.fn(),
  logout: vi.fn(),
}));
vi.mock('../../shell', () => shell);

const { ProjectDetailPage } = await import('./ProjectDetailPage');

const Icon = () => null;
const project = (over: Partial<Project> = {}): Project => ({
  id: 'a/b',
  name: 'demo',
  githubRepo: null,
  cwd: '/work/demo',
  type: 'nodejs',
  createdAt: Date.UTC(2026, 2, 5, 12),
  updatedAt: Date.UTC(2026, 2, 5, 12),
  sessionCount: 2,
  ...over,
});

function open(address: string) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[address]}>
        <Routes>
          <Route path="/projects/:projectId" element={<ProjectDetailPage ProviderIcon={Icon} />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  vi.clearAllMocks();
  shell.executeSql.mockResolvedValue([]);
  shell.loadConfig.mockResolvedValue({});
  shell.scanClaudeFiles.mockResolvedValue([]);
});
afterEach(cleanup);

describe('project detail', () => {
  it('opens a project whose id holds a "/"', async () => {
    shell.getProjectById.mockResolvedValue(project());
    open(`/projects/${encodeURIComponent('a/b')}`);
    await screen.findByText('/work/demo');
    expect(shell.getProjectById).toHaveBeenCalledWith('a/b');
  });

  it('says "Project not found" when there is none', async () => {
    shell.getProjectById.mockResolvedValue(null);
    open('/projects/missing');
    await screen.findByText('Project not found');
  });

  it.each<[string, Partial<Project>, string[], string]>([
    ['without a remote or .claude files', {}, ['Recent Sessions', 'Context', 'Changes'], 'Created Mar 5, 2026 • 2 sessions'],
    [
      'with a remote, updated later',
      { githubRepo: 'https://github.com/o/r.git', updatedAt: Date.UTC(2026, 3, 1, 12) },
      ['Recent Sessions', 'Context', 'Changes'],
      'Created Mar 5, 2026 • Updated Apr 1, 2026 • 2 sessions',
    ],
  ])('%s', async (_name, over, tabs, facts) => {
    shell.getProjectById.mockResolvedValue(project(over));
    open('/projects/p');
    await screen.findByText('/work/demo');
    expect(screen.getAllByRole('tab').map((tab) => tab.textContent?.replace(/\d+/g, '').trim())).toEqual(tabs);
    expect(screen.getByText(/^Created/).textContent).toBe(facts);
    expect(screen.queryByRole('button', { name: 'View on GitHub' }) !== null).toBe(Boolean(over.githubRepo));
  });

  it('shows the Claude tab with its file count when the folder has configuration', async () => {
    shell.getProjectById.mockResolvedValue(project());
    shell.scanClaudeFiles.mockResolvedValue([{ file_name: 'a.md' }, { file_name: 'b.json' }]);
    open('/projects/p');
    const tab = await screen.findByRole('tab', { name: /Claude/ });
    expect(tab.textContent).toContain('2');
  });
});
