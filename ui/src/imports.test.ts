import { describe, expect, it } from 'vitest';

// Imports run features → components → lib/stores/shell and never back; features stay apart;
// analytics is plain TypeScript that needs nothing but lib; its hooks (analytics/hooks/) wire it
// to the shell, the stores and React.

const sources = import.meta.glob<string>(['/src/**/*.ts', '/src/**/*.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

const FROM = /\b(?:import|export)\s[^'";]*?\bfrom\s*['"]([^'"]+)['"]/g;
const BARE = /\bimport\s*['"]([^'"]+)['"]/g;
const DYNAMIC = /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g;

function importsOf(source: string): string[] {
  return [FROM, BARE, DYNAMIC].flatMap((pattern) => [...source.matchAll(pattern)].map((m) => m[1]!));
}

interface Place {
  area: string;
  feature?: string;
}

const AREAS = new Set(['app', 'features', 'components', 'lib', 'stores', 'shell', 'analytics', 'test']);

/** `path` is "/src/…", a file or a folder; what lies at the top of src outside the areas has none. */
function placeOf(path: string): Place {
  const [area, feature] = path.replace(/^\/src\//, '').split('/');
  if (area === 'analytics' && feature === 'hooks') return { area: 'analytics-hooks' };
  if (!AREAS.has(area!)) return { area: '' };
  return area === 'features' ? { area, feature } : { area: area! };
}

const LOWER = new Set(['lib', 'shell', 'stores']);
// The session viewer puts together the transcript, the to-dos and the provider's logo.
const COMPOSES: Record<string, string[]> = { sessions: ['transcript', 'todos', 'providers'] };

/** Why importing `specifier` from the file at `path` runs the wrong way, or null when it does not. */
function wrongWay(path: string, specifier: string): string | null {
  const from = placeOf(path);
  if (!specifier.startsWith('.') && !specifier.startsWith('/')) {
    const react = specifier === 'react' || /^(react-|@tanstack\/react-)/.test(specifier);
    return from.area === 'analytics' && react ? 'analytics uses no React' : null;
  }
  const to = placeOf(new URL(specifier, `file://${path}`).pathname);
  if (to.area === from.area && to.feature === from.feature) return null;
  if (from.area === 'analytics' && to.area !== 'lib') return `analytics imports only lib, not ${to.area || 'src'}`;
  if (LOWER.has(from.area) && ['features', 'components', 'app'].includes(to.area))
    return `${from.area} must not import ${to.area}`;
  if (from.area === 'components' && to.area === 'features') return 'components must not import features';
  // The provider catalog and hooks are every provider screen's, as the frame's own are.
  if (from.area === 'features' && to.area === 'features' && to.feature !== 'providers' && !COMPOSES[from.feature!]?.includes(to.feature!))
    return 'one feature must not import another';
  return null;
}

describe('import directions', () => {
  it('finds every form of import', () => {
    const source = [
      "import { a,\n  b } from './one';",
      "import type { T } from '../two';",
      "export * as ns from './three';",
      "export type { U } from './four';",
      "import './five.css';",
      "const lazy = () => import('./six');",
      "const text = 'not from here';",
    ].join('\n');
    expect(importsOf(source).sort()).toEqual(['../two', './five.css', './four', './one', './six', './three']);
  });

  it.each<[string, string, string | null]>([
    ['/src/features/sessions/use-x.ts', '../../shell', null],
    ['/src/features/sessions/list.tsx', '../../components/session-card', null],
    ['/src/features/sessions/list.tsx', './use-x', null],
    ['/src/features/sessions/list.tsx', './parts/row', null],
    ['/src/features/sessions/list.tsx', '../projects/keys', 'one feature must not import another'],
    ['/src/features/sessions/page.tsx', '../transcript', null],
    ['/src/features/transcript/list.tsx', '../sessions/keys', 'one feature must not import another'],
    ['/src/features/sessions/list.tsx', '../projects', 'one feature must not import another'],
    ['/src/features/sessions/list.tsx', '../index', 'one feature must not import another'],
    ['/src/features/sessions/live.tsx', '../transcript/item', null],
    ['/src/features/projects/list.tsx', '../transcript/item', 'one feature must not import another'],
    ['/src/features/dashboard/page.tsx', '../providers/hooks', null],
    ['/src/shell/commands.ts', '../features/sessions/keys', 'shell must not import features'],
    ['/src/shell/commands.ts', '../features', 'shell must not import features'],
    ['/src/lib/sql.ts', '../shell', null],
    ['/src/lib/sql.ts', '../components/card', 'lib must not import components'],
    ['/src/stores/settings.ts', '../app/routes', 'stores must not import app'],
    ['/src/components/card.tsx', '../features/sessions/keys', 'components must not import features'],
    ['/src/components/card.tsx', '../lib/formats', null],
    ['/src/analytics/metrics/tokens.ts', '../../lib/formats', null],
    ['/src/analytics/metrics/tokens.ts', '../parser', null],
    ['/src/analytics/parser.ts', '../shell', 'analytics imports only lib, not shell'],
    ['/src/analytics/parser.ts', '../App', 'analytics imports only lib, not src'],
    ['/src/analytics/parser.ts', 'react', 'analytics uses no React'],
    ['/src/analytics/parser.ts', 'zod', null],
    ['/src/analytics/hooks/use-pipeline.ts', '../../shell/commands', null],
    ['/src/analytics/hooks/use-pipeline.ts', '../../stores/configStore', null],
    ['/src/analytics/hooks/use-pipeline.ts', '../store/pipeline', null],
    ['/src/analytics/hooks/use-pipeline.ts', 'react', null],
    ['/src/analytics/store/pipeline.ts', '../hooks/backend', 'analytics imports only lib, not analytics-hooks'],
    ['/src/app/routes.tsx', '../features/sessions/page', null],
    ['/src/App.tsx', './shell', null],
  ])('%s → %s', (path, specifier, expected) => expect(wrongWay(path, specifier)).toBe(expected));

  it('holds for every file under src', () => {
    expect(Object.keys(sources)).toContain('/src/shell/commands.ts');
    const wrong = Object.entries(sources).flatMap(([path, source]) =>
      importsOf(source).flatMap((specifier) => {
        const why = wrongWay(path, specifier);
        return why ? [`${path} imports ${specifier}: ${why}`] : [];
      }),
    );
    expect(wrong).toEqual([]);
  });

  it('leaves command names to shell: nothing else calls invoke', () => {
    const callers = Object.entries(sources)
      .filter(([path, source]) => placeOf(path).area !== 'shell' && /\binvoke\s*(?:<[^>]*>)?\s*\(/.test(source))
      .map(([path]) => path);
    expect(callers).toEqual([]);
  });
});
