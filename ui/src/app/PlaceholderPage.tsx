/** Stands in for a screen that is not built yet; it names the screen. */
export function PlaceholderPage({ title }: { title: string }) {
  return (
    <div className="card bg-base-100 shadow-sm">
      <div className="card-body">
        <h1 className="card-title text-2xl">{title}</h1>
        <p className="text-base-content/70">This screen is coming soon.</p>
      </div>
    </div>
  );
}
