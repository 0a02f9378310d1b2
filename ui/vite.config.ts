import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { gzipSync } from 'node:zlib';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// Highlighting, diffs, charts and Markdown load on first use; the entry chunk stays small.
const ENTRY_GZIP_LIMIT = 300 * 1024;

function entryChunkSize(): Plugin {
  return {
    name: 'entry-chunk-size',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk' || !chunk.isEntry) continue;
        const size = gzipSync(chunk.code).length;
        console.log(`Entry chunk ${chunk.fileName}: ${(size / 1024).toFixed(1)} KB gzip (limit ${ENTRY_GZIP_LIMIT / 1024} KB)`);
        if (size > ENTRY_GZIP_LIMIT) this.error(`the entry chunk is over ${ENTRY_GZIP_LIMIT / 1024} KB gzip`);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), entryChunkSize()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rolldownOptions: {
      output: {
        // Libraries only later screens need get chunks of their own, fetched when a lazily loaded
        // screen first uses them, so the entry chunk never carries them.
        codeSplitting: {
          // A group takes only the libraries it names: following their dependencies would pull
          // React into the first group that uses it, and that group into the entry.
          includeDependenciesRecursively: false,
          groups: [
            // Prism's language files stay out: each needs the global Prism set before it runs.
            {
              name: 'highlight',
              test: /node_modules[\\/](?:(?:react-syntax-highlighter|refractor|highlight\.js|lowlight)[\\/]|prismjs[\\/](?!components[\\/]))/,
            },
            { name: 'diff', test: /node_modules[\\/](react-diff-view|gitdiff-parser|diff-match-patch)[\\/]/ },
            { name: 'charts', test: /node_modules[\\/](recharts|d3-[^\\/]+|victory-vendor)[\\/]/ },
            { name: 'markdown', test: /node_modules[\\/](marked|dompurify)[\\/]/ },
          ],
        },
      },
    },
  },
  server: {
    port: 3002,
    strictPort: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 30_000,
  },
});
