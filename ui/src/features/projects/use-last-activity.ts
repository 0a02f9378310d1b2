import { useQuery } from '@tanstack/react-query';
import { PROJECT_LAST_ACTIVITY_SQL } from '../../lib/sql';
import { executeSql, type Project } from '../../shell';

export type ProjectWithActivity = Project & { lastActivity: number | null };

/** A stored time as epoch milliseconds: the rows hold numbers, older ones may hold ISO text. */
function epochMs(value: unknown): number | null {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = /^\d+$/.test(value) ? Number(value) : Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

/** Each project with its latest session's time, most recent first; projects without sessions last. */
export function withLastActivity(projects: Project[], rows: Record<string, unknown>[]): ProjectWithActivity[] {
  const latest = new Map(rows.map((row) => [String(row.project_id), epochMs(row.last_activity)]));
  return projects
    .map((project) => ({ ...project, lastActivity: latest.get(project.id) ?? null }))
    .sort((a, b) => (b.lastActivity ?? -Infinity) - (a.lastActivity ?? -Infinity));
}

/** Read again each time the list opens or refreshes, like the project list itself. */
export function useLastActivity(projects: Project[]) {
  const rows = useQuery({
    queryKey: ['projects', 'last-activity'],
    queryFn: () => executeSql(PROJECT_LAST_ACTIVITY_SQL),
    staleTime: 0,
  });
  return { projects: withLastActivity(projects, rows.data ?? []), refetch: rows.refetch };
}
