/** The user's picture, or the first letter of the name on the primary colour. */
export function Avatar({ name, url, className }: { name: string; url: string | null; className: string }) {
  if (url) return <img src={url} alt={name} className={`rounded-full object-cover ${className}`} />;
  return (
    <span
      aria-hidden
      className={`inline-flex items-center justify-center rounded-full bg-primary font-semibold text-primary-content ${className}`}
    >
      {name.charAt(0).toUpperCase()}
    </span>
  );
}
