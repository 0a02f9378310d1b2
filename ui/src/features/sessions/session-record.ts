// The viewer's session row, project and stored AI results, as read from the database.
import { isoTime } from './metrics-record';

type Row = Record<string, unknown>;

export interface ViewerSession {
  sessionId: string;
  provider: string;
  projectName: string;
  projectId: string | null;
  filePath: string | null;
  fileSize: number | null;
  durationMs: number | null;
  sessionStartTime: string | null;
  sessionEndTime: string | null;
  cwd: string | null;
  firstCommitHash: string | null;
  gitBranch: string | null;
  latestCommitHash: string | null;
  syncedToServer: boolean;
  syncFailedReason: string | null;
  aiModelSummary: string | null;
  aiModelQualityScore: number | null;
  aiModelMetadata: string | null;
  aiModelPhaseAnalysis: string | null;
  assessmentRating: string | null;
}

export interface SessionProject {
  name: string;
  githubRepo: string | null;
}

const str = (value: unknown) => (value === null || value === undefined || value === '' ? null : String(value));
const num = (value: unknown) => {
  if (value === null || value === undefined || value === '') return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
};

export function viewerSession(row: Row): ViewerSession {
  return {
    sessionId: String(row.session_id),
    provider: String(row.provider ?? ''),
    projectName: str(row.project_name) ?? 'Unknown Project',
    projectId: str(row.project_id),
    filePath: str(row.file_path),
    fileSize: num(row.file_size),
    durationMs: num(row.duration_ms),
    sessionStartTime: isoTime(row.session_start_time),
    sessionEndTime: isoTime(row.session_end_time),
    cwd: str(row.cwd),
    firstCommitHash: str(row.first_commit_hash),
    gitBranch: str(row.git_branch),
    latestCommitHash: str(row.latest_commit_hash),
    syncedToServer: Number(row.synced_to_server) === 1,
    syncFailedReason: str(row.sync_failed_reason),
    aiModelSummary: str(row.ai_model_summary),
    aiModelQualityScore: num(row.ai_model_quality_score),
    aiModelMetadata: str(row.ai_model_metadata),
    aiModelPhaseAnalysis: str(row.ai_model_phase_analysis),
    assessmentRating: str(row.assessment_rating),
  };
}

export const sessionProject = (row: Row): SessionProject => ({ name: String(row.name ?? ''), githubRepo: str(row.github_repo) });

export interface Phase {
  phaseType: string;
  startStep: number;
  endStep: number;
  stepCount: number;
  durationMs: number;
  timestamp?: string;
  summary: string;
}

export interface PhaseAnalysis {
  phases: Phase[];
  totalPhases: number;
  totalSteps: number;
  sessionDurationMs: number;
  pattern?: string;
}

/** A stored JSON object, or null when absent; text that is not a JSON object counts as absent (logged). */
export function storedObject(text: string | null, what: string): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value)) return value as Record<string, unknown>;
  } catch {
    // Reported below, the same as a value of the wrong kind.
  }
  console.warn(`Ignored a stored ${what} that is not a JSON object`);
  return null;
}

export function phaseAnalysis(text: string | null): PhaseAnalysis | null {
  const value = storedObject(text, 'phase analysis');
  if (!value || !Array.isArray(value.phases)) return value ? (console.warn('Ignored a phase analysis without phases'), null) : null;
  const phases = value.phases
    .filter((p): p is Record<string, unknown> => Boolean(p) && typeof p === 'object')
    .map((p) => ({
      phaseType: String(p.phaseType ?? 'other'),
      startStep: Number(p.startStep ?? 0),
      endStep: Number(p.endStep ?? 0),
      stepCount: Number(p.stepCount ?? 0),
      durationMs: Number(p.durationMs ?? 0),
      ...(typeof p.timestamp === 'string' ? { timestamp: p.timestamp } : {}),
      summary: String(p.summary ?? ''),
    }));
  return {
    phases,
    totalPhases: Number(value.totalPhases ?? phases.length),
    totalSteps: Number(value.totalSteps ?? 0),
    sessionDurationMs: Number(value.sessionDurationMs ?? 0),
    ...(typeof value.pattern === 'string' ? { pattern: value.pattern } : {}),
  };
}
