// stand-in: replaced at merge
import type { Config } from 'dompurify';

const MARKDOWN = [
  /\*\*[^*]+\*\*/,
  /\*[^*]+\*/,
  /`[^`]+`/,
  /^#{1,6}\s/m,
  /^\s*[-*+]\s/m,
  /^\s*\d+\.\s/m,
  /\[[^\]]+\]\([^)]+\)/,
  /```/,
];

export function isMarkdown(text: string): boolean {
  return text.length >= 10 && MARKDOWN.some((pattern) => pattern.test(text));
}

// eslint-disable-next-line no-control-regex
const ANSI = /\u001b\[[0-9;?]*[ -/]*[@-~]/g;

export function stripAnsi(text: string): string {
  return text.replace(ANSI, '');
}

const CONFIG: Config = {
  ALLOWED_TAGS: ['p', 'br', 'strong', 'em', 'u', 's', 'code', 'pre', 'a', 'ul', 'ol', 'li', 'blockquote', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'td', 'th', 'img', 'hr', 'div', 'span'],
  ALLOWED_ATTR: ['href', 'title', 'src', 'alt', 'class'],
  ALLOW_DATA_ATTR: false,
};

export async function renderMarkdown(text: string): Promise<string> {
  const [{ marked }, { default: DOMPurify }] = await Promise.all([import('marked'), import('dompurify')]);
  DOMPurify.removeHook('afterSanitizeAttributes');
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    const href = node.getAttribute('href');
    if (href !== null && !/^(https?:|mailto:)/i.test(href)) node.removeAttribute('href');
    const src = node.getAttribute('src');
    if (src !== null && !/^data:image\/(png|jpeg|gif|webp);/i.test(src)) node.removeAttribute('src');
  });
  const html = await marked.parse(text, { gfm: true, breaks: true });
  return DOMPurify.sanitize(html, CONFIG);
}
