import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../lib/errors';
import { getAllProjects, type Project } from '../../shell';

/** Every recorded project, most recently updated first; fetched when the screen opens and on refresh. */
export function useProjects() {
  const [projects, setProjects] = useState<Project[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      setProjects((await getAllProjects()).map((project) => ({ ...project, sessionCount: project.sessionCount ?? 0 })));
      setError(null);
    } catch (failure) {
      console.error('Failed to fetch projects:', failure);
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, [refresh]);
  return { projects, loading, error, refresh };
}
