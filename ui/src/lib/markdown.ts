// The one Markdown renderer: GitHub-flavoured Markdown with line breaks, highlighted code and a
// sanitiser that lets through only what a transcript needs. The three libraries load on first use.
import type { Marked } from 'marked';
import type { DOMPurify } from 'dompurify';

const MARKDOWN_PATTERNS = [
  /\*\*[^*]+\*\*/, // bold
  /\*[^*]+\*/, // emphasis
  /`[^`]+`/, // inline code
  /^#{1,6}\s/m, // heading
  /^\s*[-*+]\s/m, // bullet
  /^\s*\d+\.\s/m, // numbered item
  /\[[^\]]+\]\([^)]+\)/, // link
  /```/, // code fence
];

/** Texts under 10 characters are always plain. */
export function isMarkdown(text: string): boolean {
  if (!text || text.length < 10) return false;
  return MARKDOWN_PATTERNS.some((pattern) => pattern.test(text));
}

// CSI (colours, cursor moves), OSC (titles, links) and any escape left on its own.
const ANSI = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u001b[@-_]?/g;

/** Terminal escapes are noise in a page; the raw transcript view keeps them. */
export function stripAnsi(text: string): string {
  return text.replace(ANSI, '');
}

const ALLOWED_TAGS = [
  'p', 'br', 'strong', 'em', 'u', 's', 'code', 'pre', 'a', 'ul', 'ol', 'li', 'blockquote',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'td', 'th', 'img', 'hr', 'div', 'span',
];
// `style` and `id` are left out on purpose: an overlay over the app, clobbered page lookups.
const ALLOWED_ATTR = ['href', 'title', 'src', 'alt', 'class'];

const LINK = /^(?:https?:|mailto:)/i;
/** Inline pictures only: a remote one would be fetched behind the user's back, an SVG can carry script. */
export const INLINE_IMAGE = /^data:image\/(?:png|jpe?g|gif|webp);base64,[a-z0-9+/=\s]*$/i;
const LANGUAGE_CLASS = /^language-[\w+#-]+$/;
// The token names the app's code colours know; anything else inside code is dropped.
const TOKEN_CLASSES = new Set([
  'token', 'comment', 'prolog', 'doctype', 'cdata', 'punctuation', 'property', 'tag', 'constant', 'symbol',
  'deleted', 'boolean', 'number', 'selector', 'attr-name', 'string', 'char', 'builtin', 'inserted', 'operator',
  'entity', 'url', 'atrule', 'attr-value', 'keyword', 'function', 'class-name', 'regex', 'important', 'variable',
]);

const LANGUAGE_ALIASES: Record<string, string> = {
  ts: 'typescript', js: 'javascript', py: 'python', sh: 'bash', shell: 'bash', zsh: 'bash',
  yml: 'yaml', md: 'markdown', rs: 'rust', golang: 'go', html: 'markup', xml: 'markup',
};

function insideCode(node: Element): boolean {
  for (let up = node.parentElement; up; up = up.parentElement) if (up.tagName === 'CODE') return true;
  return false;
}

/** The classes of `node` that may stay, or null when none may. */
function keptClasses(node: Element, value: string): string | null {
  const names = value.split(/\s+/).filter(Boolean);
  let kept: string[] = [];
  if (node.tagName === 'PRE' || node.tagName === 'CODE') kept = names.filter((n) => LANGUAGE_CLASS.test(n));
  else if (node.tagName === 'SPAN' && insideCode(node) && names.includes('token'))
    kept = names.filter((n) => TOKEN_CLASSES.has(n));
  return kept.length > 0 ? kept.join(' ') : null;
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

/** A link without a safe address, or a picture that is not inline, becomes what a reader can see of it. */
function replaceUnsafe(doc: Document, root: Element): void {
  for (const link of Array.from(root.querySelectorAll('a'))) {
    const href = link.getAttribute('href') ?? '';
    if (!LINK.test(href.trim())) link.replaceWith(...Array.from(link.childNodes));
  }
  for (const img of Array.from(root.querySelectorAll('img'))) {
    const src = (img.getAttribute('src') ?? '').trim();
    if (INLINE_IMAGE.test(src)) continue;
    const alt = img.getAttribute('alt') ?? '';
    const text = doc.createElement('span');
    text.append(alt ? `[${alt}] ` : '[image] ');
    if (/^https?:/i.test(src)) {
      const address = doc.createElement('a');
      address.setAttribute('href', src);
      address.textContent = src;
      text.append(address);
    } else if (src) text.append(src);
    img.replaceWith(text);
  }
}

interface Renderer {
  marked: Marked;
  purify: DOMPurify;
}

let loading: Promise<Renderer> | null = null;

/** Loaded once; a failed load is tried again on the next render. */
function renderer(): Promise<Renderer> {
  loading ??= load().catch((error: unknown) => {
    loading = null;
    throw error;
  });
  return loading;
}

async function loadPrism() {
  const Prism = (await import('prismjs')).default;
  // The language files extend the global the core leaves behind.
  (globalThis as { Prism?: unknown }).Prism = Prism;
  // Dependencies first: tsx needs jsx and typescript.
  await import('prismjs/components/prism-typescript');
  await import('prismjs/components/prism-jsx');
  await Promise.all([
    import('prismjs/components/prism-tsx'),
    import('prismjs/components/prism-python'),
    import('prismjs/components/prism-bash'),
    import('prismjs/components/prism-json'),
    import('prismjs/components/prism-yaml'),
    import('prismjs/components/prism-markdown'),
    import('prismjs/components/prism-sql'),
    import('prismjs/components/prism-rust'),
    import('prismjs/components/prism-go'),
    import('prismjs/components/prism-java'),
  ]);
  return Prism;
}

async function load(): Promise<Renderer> {
  const [{ Marked }, purifyModule] = await Promise.all([import('marked'), import('dompurify')]);
  const Prism = await loadPrism().catch((error: unknown) => {
    console.error('Failed to load syntax highlighter:', error);
    return null;
  });

  const highlight = (code: string, language: string): string => {
    const grammar = Prism?.languages[language];
    if (!grammar) return escapeHtml(code);
    try {
      return Prism.highlight(code, grammar, language);
    } catch (error) {
      console.warn('Failed to highlight code:', error);
      return escapeHtml(code);
    }
  };

  const marked = new Marked({
    gfm: true,
    breaks: true,
    renderer: {
      code({ text, lang }) {
        const named = (lang ?? '').trim().split(/\s+/)[0]!.toLowerCase();
        const language = /^[\w+#-]+$/.test(named) ? (LANGUAGE_ALIASES[named] ?? named) : 'plaintext';
        const cls = `language-${language}`;
        return `<pre class="${cls}"><code class="${cls}">${highlight(text, language)}</code></pre>\n`;
      },
    },
  });

  const purify = purifyModule.default(window);
  purify.addHook('uponSanitizeAttribute', (node, data) => {
    if (data.attrName !== 'class') return;
    const kept = keptClasses(node as Element, data.attrValue);
    if (kept === null) data.keepAttr = false;
    else data.attrValue = kept;
  });
  return { marked, purify };
}

/** Sanitised HTML for `html`: the allowed elements, no script, no unsafe address. */
export async function sanitizeHtml(html: string): Promise<string> {
  const { purify } = await renderer();
  return sanitizeWith(purify, html);
}

function sanitizeWith(purify: DOMPurify, html: string): string {
  const root = purify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    // Addresses are judged below; this only keeps DOMPurify from dropping inline pictures first.
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/)/i,
    RETURN_DOM: true,
  });
  if (!root) return '';
  replaceUnsafe(root.ownerDocument, root);
  return root.innerHTML;
}

/** `text` as sanitised HTML; rejects when Markdown cannot be rendered. */
export async function renderMarkdown(text: string): Promise<string> {
  const { marked, purify } = await renderer();
  // Each text in a task of its own: a screen of long answers waiting for the first load would
  // otherwise all be rendered in one long task.
  await new Promise((resolve) => setTimeout(resolve, 0));
  return sanitizeWith(purify, await marked.parse(text));
}
