// Highlighters load on first use, so that neither Prism nor the syntax highlighter reaches the
// entry chunk.
import type { ComponentType, CSSProperties } from 'react';
import type { SyntaxHighlighterProps } from 'react-syntax-highlighter';

type PrismModule = typeof import('prismjs');
type PrismToken = InstanceType<PrismModule['Token']>;

// The language files a language needs beyond Prism's bundle (markup, CSS, C-like, JavaScript),
// in load order; the names are the back end's language names.
const LANGUAGE_FILES: Record<string, { grammar: string; load: Array<() => Promise<unknown>> }> = {
  javascript: { grammar: 'javascript', load: [] },
  css: { grammar: 'css', load: [] },
  html: { grammar: 'markup', load: [] },
  xml: { grammar: 'markup', load: [] },
  typescript: { grammar: 'typescript', load: [() => import('prismjs/components/prism-typescript')] },
  rust: { grammar: 'rust', load: [() => import('prismjs/components/prism-rust')] },
  python: { grammar: 'python', load: [() => import('prismjs/components/prism-python')] },
  go: { grammar: 'go', load: [() => import('prismjs/components/prism-go')] },
  c: { grammar: 'c', load: [() => import('prismjs/components/prism-c')] },
  cpp: { grammar: 'cpp', load: [() => import('prismjs/components/prism-c'), () => import('prismjs/components/prism-cpp')] },
  ruby: { grammar: 'ruby', load: [() => import('prismjs/components/prism-ruby')] },
  csharp: { grammar: 'csharp', load: [() => import('prismjs/components/prism-csharp')] },
  kotlin: { grammar: 'kotlin', load: [() => import('prismjs/components/prism-kotlin')] },
  bash: { grammar: 'bash', load: [() => import('prismjs/components/prism-bash')] },
  markdown: { grammar: 'markdown', load: [() => import('prismjs/components/prism-markdown')] },
  php: {
    grammar: 'php',
    load: [() => import('prismjs/components/prism-markup-templating'), () => import('prismjs/components/prism-php')],
  },
  sql: { grammar: 'sql', load: [() => import('prismjs/components/prism-sql')] },
  yaml: { grammar: 'yaml', load: [() => import('prismjs/components/prism-yaml')] },
  java: { grammar: 'java', load: [() => import('prismjs/components/prism-java')] },
  scss: { grammar: 'scss', load: [() => import('prismjs/components/prism-scss')] },
  json: { grammar: 'json', load: [() => import('prismjs/components/prism-json')] },
  toml: { grammar: 'toml', load: [() => import('prismjs/components/prism-toml')] },
  swift: { grammar: 'swift', load: [() => import('prismjs/components/prism-swift')] },
};

export interface HastText {
  type: 'text';
  value: string;
}
export interface HastElement {
  type: 'element';
  tagName: 'span';
  properties: { className: string[] };
  children: HastNode[];
}
export type HastNode = HastText | HastElement;

/** What the diff library asks of a highlighter: the syntax tree of one text. */
export interface DiffHighlighter {
  highlight(text: string, language: string): HastNode[];
}

let prismLoad: Promise<PrismModule> | null = null;
const languageLoads = new Map<string, Promise<void>>();

function loadPrism(): Promise<PrismModule> {
  prismLoad ??= import('prismjs').then((module) => {
    const prism = (module as { default?: PrismModule }).default ?? module;
    // The language files look for a global Prism.
    (globalThis as { Prism?: PrismModule }).Prism = prism;
    return prism;
  });
  return prismLoad;
}

function toNodes(tokens: Array<string | PrismToken>): HastNode[] {
  return tokens.map((token) => {
    if (typeof token === 'string') return { type: 'text', value: token };
    const alias = token.alias === undefined ? [] : Array.isArray(token.alias) ? token.alias : [token.alias];
    const content = token.content;
    const children = typeof content === 'string' ? [content] : Array.isArray(content) ? content : [content];
    return {
      type: 'element',
      tagName: 'span',
      properties: { className: ['token', token.type, ...alias] },
      children: toNodes(children as Array<string | PrismToken>),
    };
  });
}

/**
 * A highlighter for the diff view in `language`, or null when the language is unknown or its
 * grammar failed to load (the diff is then drawn plain).
 */
export async function loadDiffHighlighter(language: string | null): Promise<DiffHighlighter | null> {
  const entry = language ? LANGUAGE_FILES[language] : undefined;
  if (!entry || !language) return null;
  try {
    const prism = await loadPrism();
    let load = languageLoads.get(language);
    if (!load) {
      load = entry.load.reduce<Promise<unknown>>((previous, next) => previous.then(next), Promise.resolve()).then(() => {});
      languageLoads.set(language, load);
    }
    await load;
    const grammar = prism.languages[entry.grammar];
    if (!grammar) return null;
    return { highlight: (text) => toNodes(prism.tokenize(text, grammar)) };
  } catch (error) {
    console.warn(`Failed to load the highlighter for ${language}:`, error);
    return null;
  }
}

export interface CodeHighlighter {
  SyntaxHighlighter: ComponentType<SyntaxHighlighterProps>;
  dark: Record<string, CSSProperties>;
  light: Record<string, CSSProperties>;
}

let codeLoad: Promise<CodeHighlighter> | null = null;

/** The syntax highlighter of the file views, with its two colour schemes. A failed load may be tried again. */
export function loadCodeHighlighter(): Promise<CodeHighlighter> {
  codeLoad ??= Promise.all([
    import('react-syntax-highlighter/dist/esm/prism-async'),
    import('react-syntax-highlighter/dist/esm/styles/prism/one-dark'),
    import('react-syntax-highlighter/dist/esm/styles/prism/one-light'),
  ]).then(
    ([highlighter, dark, light]) => ({ SyntaxHighlighter: highlighter.default, dark: dark.default, light: light.default }),
    (error: unknown) => {
      codeLoad = null;
      throw error;
    },
  );
  return codeLoad;
}
