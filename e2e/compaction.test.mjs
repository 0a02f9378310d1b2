// Compactions and pasted pictures as a person sees them in the Transcript tab: a divider naming
// each compaction with its summary folded under it, and a placeholder where a screenshot stood.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { claudeTranscript } from './claude-transcript.mjs';
import { makeRepository, writeProviderConfig } from './road.mjs';
import { ipc, openAppPage, skipTour, shotBothThemes } from './support.mjs';

const WAIT_MS = 30_000;
const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
const LONG_ID = '3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f';
const SHORT_ID = '4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f70';
// 56,544 base64 digits decode to 42,408 bytes: "41.4 KB".
const SCREENSHOT = [
  { type: 'text', text: 'Why is the chart blank?' },
  { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'A'.repeat(56_544) } },
];

const shots = (page, name) => shotBothThemes(page, `compaction-${name}`);

async function openSession(page, token, sessionId) {
  const sent = await ipc(page, 'plugin:event|emit', { event: 'navigate', payload: `/sessions/${sessionId}` }, token);
  assert.equal(sent.status, 200);
  await page.waitForURL((url) => url.pathname === `/sessions/${sessionId}`);
  await page.locator('[data-message-id]').first().waitFor();
}

/** Scrolls the main area down from the top until `locator` is drawn, then brings it into view. */
async function scrollTo(page, locator) {
  await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
  for (let i = 0; i < 200 && (await locator.count()) === 0; i++) {
    await page.evaluate(() => document.querySelector('main').scrollBy(0, 400));
    await page.waitForTimeout(50);
  }
  await locator.first().scrollIntoViewIfNeeded();
}

describe('compactions and placeholders in the viewer', { timeout: 300_000 }, () => {
  let app;
  let page;
  let close;
  let workdir;

  before(async () => {
    ({ app, page, close } = await openAppPage(WAIT_MS));
    await page.setViewportSize({ width: 1280, height: 900 });
    await skipTour(page);
    await page.reload();
    ({ workdir } = await makeRepository(app.home, 'demo'));
    const folder = path.join(app.home, '.claude', 'projects', '-work-demo');
    await mkdir(folder, { recursive: true });
    await writeFile(path.join(folder, `${LONG_ID}.jsonl`), claudeTranscript({ sessionId: LONG_ID, cwd: workdir, lines: 2_400, compactions: 23 }));
    await writeFile(
      path.join(folder, `${SHORT_ID}.jsonl`),
      claudeTranscript({ sessionId: SHORT_ID, cwd: workdir, lines: 14, seed: 3, extra: [SCREENSHOT], compactions: 1, start: Date.parse('2026-03-02T09:00:00.000Z') }),
    );
    await writeProviderConfig(app.home, 'claude-code', '~/.claude');
    const scanned = await ipc(page, 'scan_historical_sessions', { providerId: 'claude-code' }, app.token);
    assert.equal(scanned.status, 200, JSON.stringify(scanned.body));
  });
  after(() => close?.());

  it('a long session keeps all 23 compactions, each a boundary followed by its summary', async () => {
    const canonical = path.join(app.home, '.tessaroke', 'sessions', 'claude-code', 'demo', `${LONG_ID}.jsonl`);
    const lines = (await readFile(canonical, 'utf8')).split('\n').map((l) => JSON.parse(l));
    const boundaries = lines.flatMap((l, i) => (l.providerMetadata?.compaction ? [i] : []));
    assert.equal(boundaries.length, 23);
    for (const i of boundaries) {
      assert.equal(lines[i].type, 'meta');
      assert.equal(lines[i + 1].providerMetadata?.isCompactSummary, true);
    }

    await openSession(page, app.token, LONG_ID);
    const divider = page.getByRole('region', { name: /^Conversation compacted \((auto|manual), [\d,]+ tokens before\)$/ });
    await scrollTo(page, divider);
    await divider.first().waitFor();
    assert.equal(await page.getByRole('button', { name: 'Show summary' }).first().isVisible(), true);
  });

  it('a compaction reads as a divider with its summary folded, and a screenshot as its placeholder', async () => {
    await openSession(page, app.token, SHORT_ID);
    const divider = page.getByRole('region', { name: 'Conversation compacted (auto, 151,000 tokens before)' });
    await scrollTo(page, divider);
    assert.equal(await page.getByText(/Summary 1: the parser fix/).count(), 0, 'the summary starts folded');
    await divider.getByRole('button', { name: 'Show summary' }).click();
    await page.getByText(/Summary 1: the parser fix/).waitFor();
    assert.equal(await divider.getByRole('button', { name: 'Hide summary' }).getAttribute('aria-expanded'), 'true');
    // No summary drawn as a prompt of the person's, and no raw JSON card for it.
    assert.equal(await page.getByRole('button', { name: '▼ Expand JSON' }).count(), 0);
    await shots(page, 'divider');

    const placeholder = page.getByText('[Image: image/png, 41.4 KB]', { exact: true });
    await scrollTo(page, placeholder);
    await placeholder.waitFor();
    await page.getByText('User (with image)').first().waitFor();
    await shots(page, 'placeholder');
  });
});
