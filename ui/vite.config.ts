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
    // Screens load lazily and bring their heavy libraries (highlighting, diffs, charts, Markdown)
    // in their own chunks: grouping those by hand split libraries from what they need at load time.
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
