import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ProviderId } from '../../shell';
import { defaultHomeDirectory, providerCatalog, ProviderIcon } from './catalog';

afterEach(cleanup);

describe('default home folders', () => {
  it.each<[string, string, ProviderId, string]>([
    ['macOS OpenCode', 'MacIntel', 'opencode', '~/.local/share/opencode'],
    ['macOS Claude Code', 'MacIntel', 'claude-code', '~/.claude'],
    ['Windows OpenCode', 'Win32', 'opencode', '%LOCALAPPDATA%/opencode'],
    ['Linux OpenCode', 'Linux x86_64', 'opencode', '~/.local/share/opencode'],
    ['neither win nor mac is Linux', 'FreeBSD amd64', 'codex', '~/.codex'],
    ['an empty platform is Linux', '', 'gemini-code', '~/.gemini'],
  ])('%s', (_name, platform, id, folder) => expect(defaultHomeDirectory(id, platform)).toBe(folder));

  it('lists the six providers in display order with their guides', () => {
    expect(providerCatalog.map((p) => [p.name, p.setupInstructionsFile])).toEqual([
      ['Claude Code', 'claude-code.md'],
      ['GitHub Copilot', 'github-copilot.md'],
      ['OpenCode', 'opencode.md'],
      ['OpenAI Codex', 'codex.md'],
      ['Gemini Code', 'gemini-code.md'],
      ['Cursor', 'cursor.md'],
    ]);
  });
});

describe('ProviderIcon', () => {
  it('draws nothing for an id outside the catalog', () => {
    const { container } = render(<ProviderIcon providerId="nope" />);
    expect(container.innerHTML).toBe('');
  });

  it('puts a boxed mark on a white tile at full size with the logo at 70 %', () => {
    render(<ProviderIcon providerId="cursor" size={40} className="extra" />);
    const logo = screen.getByAltText('cursor icon');
    expect([logo.getAttribute('width'), logo.getAttribute('height')]).toEqual(['28', '28']);
    const box = logo.parentElement!;
    expect([box.style.width, box.style.height]).toEqual(['40px', '40px']);
    expect(box.className).toContain('bg-white');
    expect(box.className).toContain('extra');
  });

  it('draws the other marks alone at the given size', () => {
    render(<ProviderIcon providerId="claude-code" size={24} className="extra" />);
    const logo = screen.getByAltText('claude-code icon');
    expect([logo.getAttribute('width'), logo.className]).toEqual(['24', 'extra']);
    expect(logo.parentElement!.className).not.toContain('bg-white');
  });
});
