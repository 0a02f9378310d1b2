// The analytics engine on the canonical cache a scan wrote: plain reading of its files against
// parsing them and running every metric family, session by session, and the same for one
// session of 100 MB (the cache's largest, grown by repeating its lines when it is smaller), with
// the engine's time per MB of each, and the time JSON.parse alone takes on that session's lines.
//
//   node bench/analytics_bench.mjs <canonical cache folder>
//
// Output lines are "key=value" pairs for bench/run to format.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const here = path.dirname(new URL(import.meta.url).pathname);
const ui = path.join(here, '..', 'ui');
const cache = process.argv[2];
if (!cache) {
  console.error('usage: node bench/analytics_bench.mjs <canonical cache folder>');
  process.exit(2);
}

/** The engine as one ES module, bundled by the front end's own Vite. */
async function loadEngine() {
  const { build } = await import(pathToFileURL(path.join(ui, 'node_modules', 'vite', 'dist', 'node', 'index.js')).href);
  const output = await build({
    configFile: false,
    root: ui,
    logLevel: 'silent',
    build: { lib: { entry: path.join(ui, 'src', 'analytics', 'index.ts'), formats: ['es'] }, write: false, minify: false },
  });
  const chunk = [output].flat()[0].output.find((o) => o.type === 'chunk');
  const dir = mkdtempSync(path.join(tmpdir(), 'tessaroke-analytics-'));
  const file = path.join(dir, 'analytics.mjs');
  writeFileSync(file, chunk.code);
  try {
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function files(folder) {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && e.name.endsWith('.jsonl'))
    .map((e) => path.join(e.parentPath ?? e.path, e.name))
    .sort();
}

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

const engine = await loadEngine();
console.warn = () => undefined;
const processor = new engine.ProcessorRegistry().getProcessor('claude-code');
const context = (sessionId) => ({ sessionId, tenantId: 'local', userId: 'local', provider: 'claude-code' });

const paths = files(cache);
let bytes = 0;
// Plain reading, warmed once, best of three.
const readAll = () => paths.reduce((n, p) => n + readFileSync(p).length, 0);
readAll();
let readS = Infinity;
for (let i = 0; i < 3; i += 1) {
  const start = process.hrtime.bigint();
  bytes = readAll();
  readS = Math.min(readS, seconds(start));
}

let families = 0;
let failed = 0;
const start = process.hrtime.bigint();
for (const file of paths) {
  try {
    families += processor.processMetrics(readFileSync(file, 'utf8'), context(path.basename(file, '.jsonl'))).length;
  } catch {
    failed += 1;
  }
}
const processS = seconds(start);

// The same split in two: decoding the files as text (what the page gets from the back end),
// then the engine alone on the texts in hand.
const decodeStart = process.hrtime.bigint();
const texts = paths.map((file) => readFileSync(file, 'utf8'));
const decodeS = seconds(decodeStart);
const engineStart = process.hrtime.bigint();
for (let i = 0; i < texts.length; i += 1) {
  try {
    processor.processMetrics(texts[i], context(path.basename(paths[i], '.jsonl')));
  } catch {
    // Counted above.
  }
}
const engineS = seconds(engineStart);
texts.length = 0;
console.log(
  `sessions=${paths.length} bytes=${bytes} read_seconds=${readS.toFixed(6)} process_seconds=${processS.toFixed(6)} ` +
    `decode_seconds=${decodeS.toFixed(6)} engine_seconds=${engineS.toFixed(6)} results=${families} failed=${failed}`,
);

// The largest session, grown to 100 MB with fresh ids when it is smaller.
const TARGET = 100 * 1024 * 1024;
const largest = paths.reduce((a, b) => (statSync(b).size > statSync(a).size ? b : a), paths[0]);
if (largest) {
  const lines = readFileSync(largest, 'utf8').split('\n').filter((l) => l.trim() !== '');
  const grown = [];
  let size = 0;
  for (let round = 0; size < TARGET && lines.length > 0; round += 1) {
    for (const line of lines) {
      const text = round === 0 ? line : line.replace(/"uuid":"([^"]*)"/, `"uuid":"$1-${round}"`);
      grown.push(text);
      size += text.length + 1;
      if (size >= TARGET) break;
    }
  }
  const content = grown.join('\n');
  const readStart = process.hrtime.bigint();
  const file = path.join(mkdtempSync(path.join(tmpdir(), 'tessaroke-largest-')), 'largest.jsonl');
  writeFileSync(file, content);
  const read = readFileSync(file, 'utf8');
  const readLargeS = seconds(readStart);
  rmSync(path.dirname(file), { recursive: true, force: true });
  // The median of three runs: one run on a shared machine is mostly noise.
  const runs = [0, 1, 2].map(() => {
    const t = process.hrtime.bigint();
    processor.processMetrics(read, context('largest'));
    return seconds(t);
  });
  const largestS = runs.sort((a, b) => a - b)[1];
  // What no change inside the families can go below: parsing each line of it as JSON, and nothing else.
  const json = [0, 1, 2].map(() => {
    const t = process.hrtime.bigint();
    for (const line of read.split('\n')) if (line.trim() !== '') JSON.parse(line);
    return seconds(t);
  });
  const jsonS = json.sort((a, b) => a - b)[1];
  console.log(
    `largest_bytes=${Buffer.byteLength(content)} largest_write_read_seconds=${readLargeS.toFixed(6)} largest_seconds=${largestS.toFixed(6)} ` +
      `largest_json_seconds=${jsonS.toFixed(6)}`,
  );
}
