import type { ProviderId } from '../../shell';
import { providerLogos } from './logos';

export interface ProviderCatalogEntry {
  id: ProviderId;
  name: string;
  description: string;
  defaultHomeDirectory: string;
  setupInstructionsFile: string;
  /** The back end says where the home and the sessions are (Cursor's move with its environment); else both are the home. */
  foldersFromBackEnd?: boolean;
  /** Why the folder read for the default text is where it is: the tool's own rule. */
  folderRule?: string;
}

type PlatformKey = 'win32' | 'darwin' | 'linux';

const HOME_DIRECTORIES: Record<ProviderId, Partial<Record<PlatformKey, string>>> = {
  'claude-code': { win32: '~/.claude', darwin: '~/.claude', linux: '~/.claude' },
  'github-copilot': { win32: '~/.copilot', darwin: '~/.copilot', linux: '~/.copilot' },
  opencode: { win32: '%LOCALAPPDATA%/opencode', darwin: '~/.local/share/opencode', linux: '~/.local/share/opencode' },
  codex: { win32: '~/.codex', darwin: '~/.codex', linux: '~/.codex' },
  'gemini-code': { win32: '~/.gemini', darwin: '~/.gemini', linux: '~/.gemini' },
  cursor: { win32: '~/.cursor', darwin: '~/.cursor', linux: '~/.cursor' },
};

export function platformKey(platform: string): PlatformKey {
  const p = platform.toLowerCase();
  if (p.includes('win')) return 'win32';
  if (p.includes('mac')) return 'darwin';
  return 'linux';
}

/** The leading "~" stays: the back end expands it. */
export function defaultHomeDirectory(id: ProviderId, platform: string): string {
  const folders = HOME_DIRECTORIES[id];
  return folders[platformKey(platform)] ?? folders.linux ?? '~';
}

const PLATFORM = typeof navigator === 'undefined' ? '' : navigator.platform;

const entry = (id: ProviderId, name: string, description: string): ProviderCatalogEntry => ({
  id,
  name,
  description,
  defaultHomeDirectory: defaultHomeDirectory(id, PLATFORM),
  setupInstructionsFile: `${id}.md`,
});

/** In display order: the overview and the sidebar list providers this way. */
export const providerCatalog: readonly ProviderCatalogEntry[] = [
  entry('claude-code', 'Claude Code', 'AI assistant for coding with Claude'),
  entry('github-copilot', 'GitHub Copilot', 'GitHub Copilot CLI assistant'),
  entry('opencode', 'OpenCode', 'Open source coding assistant'),
  entry('codex', 'OpenAI Codex', 'OpenAI Codex integration'),
  entry('gemini-code', 'Gemini Code', 'Google Gemini AI coding assistant'),
  {
    ...entry('cursor', 'Cursor', 'AI-powered code editor'),
    foldersFromBackEnd: true,
    folderRule: "Cursor's own rule for its configuration folder: $CURSOR_CONFIG_DIR, else $XDG_CONFIG_HOME/cursor, else ~/.cursor.",
  },
];

export const providerById = (id: string) => providerCatalog.find((provider) => provider.id === id);

// These marks read better on a white tile of their own.
const BOXED = new Set<string>(['codex', 'github-copilot', 'cursor']);

export function ProviderIcon({ providerId, className = '', size = 20 }: { providerId: string; className?: string; size?: number }) {
  const logo = (providerLogos as Record<string, string | undefined>)[providerId];
  if (!logo) return null;
  const alt = `${providerId} icon`;
  if (!BOXED.has(providerId)) return <img src={logo} alt={alt} width={size} height={size} className={className} />;
  const inner = Math.round(size * 0.7);
  return (
    <span
      className={`provider-tile inline-flex items-center justify-center rounded bg-white ${className}`}
      style={{ width: size, height: size }}
    >
      <img src={logo} alt={alt} width={inner} height={inner} />
    </span>
  );
}
