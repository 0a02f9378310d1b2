// Our own marks for the six providers: a letter pair on a shape in the themes' colours. They are
// deliberately plain, so no vendor's artwork is copied.
import type { ProviderId } from '../../shell';

function mark(shape: string, letters: string, fill: string, text = '#fff'): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">${shape.replaceAll('FILL', fill)}` +
    `<text x="16" y="16" dy="0.35em" text-anchor="middle" font-family="Verdana, DejaVu Sans, sans-serif" ` +
    `font-weight="700" font-size="13" fill="${text}">${letters}</text></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

const ROUNDED = '<rect x="1" y="1" width="30" height="30" rx="8" fill="FILL"/>';
const CIRCLE = '<circle cx="16" cy="16" r="15" fill="FILL"/>';
const HEXAGON = '<path d="M16 1 29 8.5v15L16 31 3 23.5v-15Z" fill="FILL"/>';
const DIAMOND = '<rect x="4.7" y="4.7" width="22.6" height="22.6" rx="4" transform="rotate(45 16 16)" fill="FILL"/>';

export const providerLogos: Record<ProviderId, string> = {
  'claude-code': mark(ROUNDED, 'CC', '#d97706'),
  'github-copilot': mark(CIRCLE, 'GC', '#475569'),
  opencode: mark(HEXAGON, 'OC', '#059669'),
  // Its near-black tile keeps a light edge, so it stays visible on the dark theme's pages.
  codex: mark(ROUNDED.replace('/>', ' stroke="#94a3b8" stroke-width="1.5"/>'), 'CX', '#0f172a'),
  'gemini-code': mark(DIAMOND, 'GM', '#3b82f6'),
  cursor: mark(CIRCLE, 'CU', '#0891b2'),
};
