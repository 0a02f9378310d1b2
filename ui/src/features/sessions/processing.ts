// Processing one session or a run of them from the session list. A run lives in this module's
// store, not in the page, so it goes on to its summary after the user leaves the page.
import { create } from 'zustand';
import { ProcessorRegistry } from '../../analytics';
import { hasAnyKey, processSessionWithAi } from '../../analytics/ai/analysis';
import { shellBackend } from '../../analytics/hooks/backend';
import { currentAiSettings } from '../../analytics/hooks/use-ai-processing';
import { processSession as computeMetrics } from '../../analytics/store/process-session';
import { readSignedInUser } from '../../lib/auth';
import { errorText } from '../../lib/errors';
import { getSessionContent, type ProviderId } from '../../shell';
import { useToastStore } from '../../stores/toastStore';

export type ProcessingMode = 'core' | 'full';

export interface ProcessTarget {
  sessionId: string;
  provider: string;
  filePath: string | null;
  assessmentStatus: string;
}

export const AI_PAUSE_MS = 2_000;

export const hasAiKey = async () => hasAnyKey((await currentAiSettings()).keys);

interface ProcessingState {
  /** The one session processed alone, or null. */
  processingSessionId: string | null;
  mode: ProcessingMode;
  selectionMode: boolean;
  /** In selection order. */
  selected: string[];
  bulk: { running: boolean; current: number; total: number };
  stopRequested: boolean;
}

export const useProcessingStore = create<ProcessingState>()(() => ({
  processingSessionId: null,
  mode: 'full',
  selectionMode: false,
  selected: [],
  bulk: { running: false, current: 0, total: 0 },
  stopRequested: false,
}));

const set = useProcessingStore.setState;
const toast = () => useToastStore.getState();

/**
 * Metrics, then in mode "full" with a key the AI analysis, for one session. Quiet runs throw to
 * their caller; loud ones tell the user with a toast.
 */
export async function processOneSession(
  target: ProcessTarget,
  { mode = 'full', quiet = false, refetch }: { mode?: ProcessingMode; quiet?: boolean; refetch: () => void },
): Promise<void> {
  set({ processingSessionId: target.sessionId });
  try {
    const provider = target.provider as ProviderId;
    const content = await getSessionContent({ provider, filePath: target.filePath ?? '', sessionId: target.sessionId });
    const processor = new ProcessorRegistry().getProcessor(provider);
    if (!processor) throw new Error(`No processor found for provider: ${provider}`);
    const parsed = processor.parseSession(content, provider);
    await computeMetrics(shellBackend, target.sessionId, provider, content, 'local');
    const settings = mode === 'full' ? await currentAiSettings() : null;
    const withAi = settings !== null && hasAnyKey(settings.keys);
    if (withAi) await processSessionWithAi(shellBackend, settings, target.sessionId, parsed, { user: await readSignedInUser() });
    refetch();
    if (!quiet) {
      if (mode === 'core') toast().success('Core metrics calculated successfully!');
      else if (withAi) toast().success('Processing complete! Metrics calculated and AI summary generated.');
      else toast().success('Metrics calculated! AI processing skipped (no API key configured).');
    }
  } catch (error) {
    console.error('Failed to process session:', error);
    if (quiet) throw error;
    toast().error(`Failed to process session: ${errorText(error)}`);
  } finally {
    set({ processingSessionId: null });
  }
}

/** Candidates of a run: every given session in "core", the not yet assessed ones in "full". */
export const runCandidates = <T extends { assessmentStatus: string }>(sessions: T[], mode: ProcessingMode) =>
  mode === 'core' ? sessions : sessions.filter((session) => session.assessmentStatus !== 'completed');

export interface RunDeps {
  processOne: (target: ProcessTarget, mode: ProcessingMode) => Promise<void>;
  hasAiKey: () => Promise<boolean>;
  sleep: (ms: number) => Promise<void>;
  refetch: () => void;
}

// A stopped run may still be finishing its current session when the next one starts: runs queue
// behind each other, so sessions are never processed two at a time.
let lastRun: Promise<void> = Promise.resolve();

/** One session at a time, in order, until the end or the stop flag; then the summary toast. */
export function runBulk(candidates: ProcessTarget[], mode: ProcessingMode, deps: RunDeps): Promise<void> {
  const run = lastRun.then(() => runNow(candidates, mode, deps));
  lastRun = run.catch(() => undefined);
  return run;
}

async function runNow(candidates: ProcessTarget[], mode: ProcessingMode, deps: RunDeps): Promise<void> {
  set({ bulk: { running: true, current: 0, total: candidates.length }, stopRequested: false });
  let ok = 0;
  let failed = 0;
  const pause = mode === 'full' && (await deps.hasAiKey().catch(() => false));
  for (const [index, target] of candidates.entries()) {
    if (useProcessingStore.getState().stopRequested) break;
    set({ bulk: { running: true, current: index + 1, total: candidates.length } });
    try {
      await deps.processOne(target, mode);
      ok += 1;
    } catch {
      failed += 1;
    }
    if (pause && index < candidates.length - 1 && !useProcessingStore.getState().stopRequested) await deps.sleep(AI_PAUSE_MS);
  }
  set((state) => ({
    bulk: { ...state.bulk, running: false },
    selectionMode: false,
    selected: [],
    stopRequested: false,
  }));
  deps.refetch();
  const kind = mode === 'core' ? 'core metrics' : 'full processing';
  if (failed > 0) toast().warning(`Bulk ${kind} complete!\n✓ ${ok} successful\n✗ ${failed} failed`);
  else toast().success(`Bulk ${kind} complete! ${ok} sessions processed successfully.`);
}

/** The run the page starts: the real processing, the real key check and a real pause. */
export function startBulk(candidates: ProcessTarget[], mode: ProcessingMode, refetch: () => void): Promise<void> {
  return runBulk(candidates, mode, {
    processOne: (target, runMode) => processOneSession(target, { mode: runMode, quiet: true, refetch }),
    hasAiKey,
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    refetch,
  });
}

/** The selection bar's "Cancel": the session under way finishes, nothing after it starts. */
export function stopBulk(): void {
  set((state) => ({
    stopRequested: state.bulk.running,
    bulk: { ...state.bulk, running: false },
    processingSessionId: null,
    selectionMode: false,
    selected: [],
  }));
}
