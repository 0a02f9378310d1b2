// stand-in: replaced at merge
export function ContextFilesView(_props: {
  session: { id: string; cwd: string };
  transcriptContent?: string | null;
  hideBanner?: boolean;
}) {
  return <p className="text-base-content/60">Context files</p>;
}
