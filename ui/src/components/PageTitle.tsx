/** A screen's title with the line under it. */
export function PageTitle({ title, line }: { title: string; line: string }) {
  return (
    <div>
      <h1 className="text-3xl font-bold">{title}</h1>
      <p className="text-base-content/70">{line}</p>
    </div>
  );
}
