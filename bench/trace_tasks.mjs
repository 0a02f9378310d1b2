// What the page's long tasks were made of, from a Chrome trace of the page (Tracing.start with
// the timeline and sampling categories below): per task over a threshold, its time by kind of
// work (script, style, layout, paint, collection) and the functions its samples fell in most.

/** The categories the summary reads. */
export const TRACE_CATEGORIES = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'v8',
  'v8.execute',
  'disabled-by-default-v8.gc',
  'disabled-by-default-v8.cpu_profiler',
].join(',');

// Events nested in a task whose own time names a kind of work.
const KINDS = new Map([
  ['UpdateLayoutTree', 'style'],
  ['Layout', 'layout'],
  ['Paint', 'paint'],
  ['PrePaint', 'paint'],
  ['Layerize', 'paint'],
  ['MinorGC', 'gc'],
  ['MajorGC', 'gc'],
  ['V8.GC_SCAVENGER', 'gc'],
  ['V8.GC_MARK_COMPACTOR', 'gc'],
  ['V8.GCIncrementalMarking', 'gc'],
  ['V8.GCFinalizeMC', 'gc'],
  ['BlinkGC.AtomicPhase', 'gc'],
  ['v8.deserialize', 'deserialize'],
  ['ParseHTML', 'parse'],
  ['v8.compile', 'compile'],
  ['V8.DeserializeContext', 'deserialize'],
]);

/** The renderer main threads' ids ("pid:tid") that carry the page. */
function mainThreads(events) {
  const ids = new Set();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain') ids.add(`${e.pid}:${e.tid}`);
  return ids;
}

/** Per thread the samples of its CPU profile: [timestamp µs, stack of call frames leaf first]. */
function samplesOf(events) {
  const profiles = new Map();
  for (const e of events) {
    if (e.name !== 'Profile' && e.name !== 'ProfileChunk') continue;
    const key = `${e.pid}:${e.id}`;
    let p = profiles.get(key);
    if (!p) profiles.set(key, (p = { thread: `${e.pid}:${e.tid}`, nodes: new Map(), samples: [], deltas: [], start: 0 }));
    if (e.name === 'Profile') {
      p.start = e.args?.data?.startTime ?? e.ts;
      continue;
    }
    const cpu = e.args?.data?.cpuProfile ?? {};
    for (const node of cpu.nodes ?? []) p.nodes.set(node.id, node);
    p.samples.push(...(cpu.samples ?? []));
    p.deltas.push(...(e.args?.data?.timeDeltas ?? []));
  }
  const byThread = new Map();
  for (const p of profiles.values()) {
    const list = byThread.get(p.thread) ?? [];
    byThread.set(p.thread, list);
    let ts = p.start;
    for (let i = 0; i < p.samples.length; i += 1) {
      ts += p.deltas[i] ?? 0;
      list.push([ts, p.samples[i], p.nodes]);
    }
  }
  for (const list of byThread.values()) list.sort((a, b) => a[0] - b[0]);
  return byThread;
}

const frameName = (f) => `${f.functionName || '(anonymous)'} ${String(f.url ?? '').split('/').pop()}:${(f.lineNumber ?? 0) + 1}`;

/** The stack of a sample's node, leaf first. */
function stackOf(nodes, id) {
  const parents = nodes.parentOf ?? (nodes.parentOf = (() => {
    const map = new Map();
    for (const node of nodes.values()) for (const child of node.children ?? []) map.set(child, node.id);
    return map;
  })());
  const stack = [];
  for (let at = id; at !== undefined; at = parents.get(at)) {
    const node = nodes.get(at);
    if (node) stack.push(node.callFrame);
  }
  return stack;
}

const top = (map, n) => [...map].sort((a, b) => b[1] - a[1]).slice(0, n).map(([name, ms]) => `${ms.toFixed(0)} ms ${name}`);

/**
 * Every task of the page's main thread longer than `thresholdMs`, with its start (ms from the
 * first), its length, its time by kind, the script entry points (FunctionCall, event, timer)
 * and the functions its samples fell in most, by self time and by inclusive time in our code.
 */
export function longTasks(events, thresholdMs = 100) {
  const threads = mainThreads(events);
  const onMain = events.filter((e) => threads.has(`${e.pid}:${e.tid}`) && e.ph === 'X' && typeof e.dur === 'number');
  onMain.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const samples = samplesOf(events);
  const origin = onMain[0]?.ts ?? 0;
  const tasks = onMain.filter((e) => (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') && e.dur / 1000 > thresholdMs);
  return tasks.map((task) => {
    const thread = `${task.pid}:${task.tid}`;
    const end = task.ts + task.dur;
    const inside = onMain.filter((e) => e !== task && `${e.pid}:${e.tid}` === thread && e.ts >= task.ts && e.ts + e.dur <= end);
    const kinds = new Map();
    const entries = new Map();
    for (const e of inside) {
      const kind = KINDS.get(e.name);
      if (kind) kinds.set(kind, (kinds.get(kind) ?? 0) + e.dur / 1000);
      const data = e.args?.data ?? {};
      let entry = null;
      if (e.name === 'FunctionCall') entry = `call ${data.functionName || '(anonymous)'} ${String(data.url ?? '').split('/').pop()}`;
      else if (e.name === 'EventDispatch') entry = `event ${data.type}`;
      else if (e.name === 'TimerFire') entry = 'timer';
      else if (e.name === 'FireAnimationFrame') entry = 'animation frame';
      else if (e.name === 'RunMicrotasks') entry = 'microtasks';
      else if (e.name === 'v8.deserialize' || e.name === 'V8.DeserializeContext') entry = e.name;
      if (entry) entries.set(entry, (entries.get(entry) ?? 0) + e.dur / 1000);
    }
    const self = new Map();
    const inclusive = new Map();
    const list = samples.get(thread) ?? [];
    for (let i = 0; i < list.length; i += 1) {
      const [ts, id, nodes] = list[i];
      if (ts < task.ts || ts > end) continue;
      const ms = ((list[i + 1]?.[0] ?? ts) - ts) / 1000;
      const stack = stackOf(nodes, id);
      const leaf = stack[0];
      if (leaf) self.set(frameName(leaf), (self.get(frameName(leaf)) ?? 0) + ms);
      const seen = new Set();
      for (const frame of stack) {
        if (!/\/assets\//.test(frame.url ?? '')) continue;
        const name = frameName(frame);
        if (seen.has(name)) continue;
        seen.add(name);
        inclusive.set(name, (inclusive.get(name) ?? 0) + ms);
      }
    }
    return {
      atMs: (task.ts - origin) / 1000,
      ms: task.dur / 1000,
      kinds: top(kinds, 8),
      entries: top(entries, 6),
      self: top(self, 10),
      inclusive: top(inclusive, 14),
    };
  });
}
