// stand-in: replaced at merge
export function MarkdownView({ text, className = '' }: { text: string; className?: string }) {
  return <pre className={`whitespace-pre-wrap font-sans ${className}`}>{text}</pre>;
}
