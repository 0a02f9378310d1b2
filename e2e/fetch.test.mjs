import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { openAppPage } from './support.mjs';

const WAIT_MS = 15_000;
const UI = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'ui');

// The page's shell module, bundled as it is in the sources, so the test runs the wrapper the
// pages use against the running back end.
async function bundleShellFetch() {
  const { build } = await import(path.join(UI, 'node_modules', 'vite', 'dist', 'node', 'index.js'));
  const result = await build({
    root: UI,
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      lib: { entry: path.join(UI, 'src', 'shell', 'fetch.ts'), formats: ['iife'], name: 'shellFetch' },
    },
  });
  const output = (Array.isArray(result) ? result[0] : result).output;
  return output.find((chunk) => chunk.type === 'chunk').code;
}

describe("the page's fetch over the HTTP module in browser mode", { timeout: 120_000 }, () => {
  let page;
  let close;

  before(async () => {
    const code = await bundleShellFetch();
    ({ page, close } = await openAppPage(WAIT_MS));
    await page.addScriptTag({ content: code });
  });
  after(() => close?.());

  // Answers what the page sees: a rejection's name and message, or the response status.
  const pageFetch = (url, init = {}) =>
    page.evaluate(
      async ({ url, init }) => {
        try {
          const response = await window.shellFetch.fetch(url, init);
          return { status: response.status };
        } catch (error) {
          return { name: error.name, message: error.message };
        }
      },
      { url, init },
    );

  for (const [name, url] of [
    ['an http address of an allowed host', 'http://api.openai.com/v1/models'],
    ['another host', 'https://example.invalid/v1/models'],
    ['an allowed host name inside another host', 'https://api.openai.com.example.invalid/v1/models'],
  ]) {
    it(`refuses ${name} before any connection`, async () => {
      assert.deepEqual(await pageFetch(url), {
        name: 'TypeError',
        message: `url not allowed on the configured scope: ${url}`,
      });
    });
  }

  it('names a refused address without its query', async () => {
    const reply = await pageFetch('https://example.invalid/v1beta/models?key=SECRET');
    assert.equal(reply.message, 'url not allowed on the configured scope: https://example.invalid/v1beta/models');
  });

  it('an aborted signal rejects as an abort without reaching the back end', async () => {
    const reply = await page.evaluate(async () => {
      const controller = new AbortController();
      controller.abort();
      try {
        await window.shellFetch.fetch('https://api.openai.com/v1/models', { signal: controller.signal });
        return 'resolved';
      } catch (error) {
        return error.name;
      }
    });
    assert.equal(reply, 'AbortError');
  });
});
