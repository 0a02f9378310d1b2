// stand-in: replaced at merge
import { useQuery } from '@tanstack/react-query';
import { scanClaudeFiles } from '../../shell';

export function useClaudeFiles(cwd: string | undefined, enabled = true) {
  return useQuery({
    queryKey: ['claude-files', cwd],
    queryFn: async () => {
      try {
        return await scanClaudeFiles(cwd ?? '');
      } catch (error) {
        console.error('Failed to scan Claude files:', error);
        return [];
      }
    },
    enabled: Boolean(cwd) && enabled,
    staleTime: 300_000,
    gcTime: 600_000,
  });
}

export function ClaudeFilesView(_props: { project: { id: string; cwd: string } }) {
  return <p className="text-base-content/60">Claude configuration</p>;
}
