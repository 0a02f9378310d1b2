// Renders icons/mark.svg into the PNG sizes the window, the bundle and the pages use.
// Run: node e2e/render-icons.mjs (from the repository root); the PNGs are checked in.
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './support.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const OUTPUTS = [
  ['ui/public/logo-128.png', 128],
  ['ui/public/logo-44-optimized.png', 44],
  ['ui/public/logo-32-optimized.png', 32],
  ['icons/32x32.png', 32],
  ['icons/128x128.png', 128],
  ['icons/128x128@2x.png', 256],
];

const svg = await readFile(path.join(root, 'icons/mark.svg'), 'utf8');
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  for (const [file, size] of OUTPUTS) {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(
      `<html><body style="margin:0;background:transparent">` +
        `<img src="data:image/svg+xml,${encodeURIComponent(svg)}" width="${size}" height="${size}"></body></html>`,
    );
    await page.locator('img').evaluate((img) => img.decode());
    await writeFile(path.join(root, file), await page.screenshot({ omitBackground: true }));
    console.log(`${file} ${size}x${size}`);
  }
} finally {
  await browser.close();
}
