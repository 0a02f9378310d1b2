// stand-in: replaced at merge
export function GitChangesView(_props: {
  session: {
    id: string;
    cwd: string;
    firstCommitHash: string;
    latestCommitHash: string | null;
    sessionStartTime: number | null;
    sessionEndTime: number | null;
  };
  hasPendingChanges?: boolean;
  onRefresh?: () => void;
  hideInfo?: boolean;
}) {
  return <p className="text-base-content/60">Git changes</p>;
}
