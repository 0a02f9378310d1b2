// The tour on a fresh install, walked with its Next button at the smallest window it supports and
// at a common laptop size: every step's tooltip stands inside the window, and the frame never
// scrolls away under it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, shotBothThemes, startApp } from './support.mjs';

const WAIT_MS = 20_000;
const SIZES = [
  { width: 800, height: 600 },
  { width: 1440, height: 900 },
];

describe('the tour fits the window', { timeout: 300_000 }, () => {
  let app;
  let browser;

  before(async () => {
    app = await startApp();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await app?.stop();
  });

  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}`, async () => {
      // A context of its own: the tour starts afresh with empty storage.
      const context = await browser.newContext({ viewport: size });
      const page = await context.newPage();
      page.setDefaultTimeout(WAIT_MS);
      try {
        await page.goto(app.url);
        await page.getByText('Welcome to Tessaroke!').waitFor();
        const tooltip = page.getByRole('alertdialog');
        for (let step = 1; ; step += 1) {
          const next = page.getByRole('button', { name: new RegExp(`^(Next \\(Step ${step} of \\d+\\)|Finish)$`) });
          await next.waitFor();
          // The tooltip is placed a frame after it appears; its box is read once it holds still.
          const box = await page.waitForFunction(() => {
            const element = document.querySelector('[role="alertdialog"]');
            if (!element) return null;
            const now = JSON.stringify(element.getBoundingClientRect());
            const settled = element.dataset.lastBox === now;
            element.dataset.lastBox = now;
            return settled ? element.getBoundingClientRect().toJSON() : null;
          }, undefined, { polling: 100 }).then((handle) => handle.jsonValue());
          const title = await tooltip.locator('h3').first().textContent().catch(() => '');
          const where = `step ${step} (${title}) at ${size.width}×${size.height}`;
          assert.ok(box.left >= 0 && box.top >= 0, `${where}: tooltip starts outside the window ${JSON.stringify(box)}`);
          assert.ok(box.right <= size.width && box.bottom <= size.height, `${where}: tooltip ends outside the window ${JSON.stringify(box)}`);
          const frame = await page.evaluate(() => ({
            scrolled: document.scrollingElement.scrollTop,
            header: document.querySelector('header').getBoundingClientRect().top,
          }));
          assert.deepEqual(frame, { scrolled: 0, header: 0 }, `${where}: the frame moved`);
          if (step === 13 || step === 6) await shotBothThemes(page, `tour-step-${step}-${size.width}x${size.height}`);
          if ((await next.textContent()) === 'Finish') break;
          await next.click();
          // A click that lands while the tooltip is still being placed can miss, on a loaded
          // machine above all; a user clicks again while the same step still shows.
          const following = page.getByRole('button', {
            name: new RegExp(`^(Next \\(Step ${step + 1} of \\d+\\)|Finish)$`),
          });
          for (let tries = 0; tries < 4; tries += 1) {
            const shown = await following.waitFor({ timeout: 5_000 }).then(() => true, () => false);
            if (shown) break;
            if (await next.isVisible()) await next.click().catch(() => {});
          }
        }
      } finally {
        await context.close();
      }
    });
  }
});
