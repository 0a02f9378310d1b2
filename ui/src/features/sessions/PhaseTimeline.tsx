import { AlertCircle, CheckCircle2, ClipboardList, FileText, GitBranch, Handshake, Lightbulb, Pencil, Play, Trophy, Workflow, Wrench, type LucideIcon } from 'lucide-react';
import { formatSpanDuration, formatStepDuration } from '../../lib/formats';
import type { PhaseAnalysis } from './session-record';

interface PhaseLook {
  icon: LucideIcon;
  /** Border and icon colour, spelled out whole for the style scanner. */
  tone: string;
}

const DARK_GREEN = 'border-green-800 text-green-800 [[data-theme=tessaroke-dark]_&]:border-green-600 [[data-theme=tessaroke-dark]_&]:text-green-600';

const PHASES: Record<string, PhaseLook> = {
  initial_specification: { icon: FileText, tone: 'border-info text-info' },
  analysis_planning: { icon: Lightbulb, tone: 'border-purple-500 text-purple-500' },
  plan_modification: { icon: Pencil, tone: 'border-blue-500 text-blue-500' },
  plan_agreement: { icon: Handshake, tone: 'border-success text-success' },
  execution: { icon: Play, tone: 'border-yellow-500 text-yellow-500' },
  interruption: { icon: AlertCircle, tone: 'border-red-500 text-red-500' },
  task_assignment: { icon: ClipboardList, tone: 'border-cyan-500 text-cyan-500' },
  completion: { icon: CheckCircle2, tone: 'border-green-500 text-green-500' },
  correction: { icon: Wrench, tone: 'border-red-500 text-red-500' },
  final_completion: { icon: Trophy, tone: DARK_GREEN },
};
const OTHER: PhaseLook = { icon: GitBranch, tone: 'border-base-300 text-base-content/60' };

export const phaseLook = (type: string) => PHASES[type] ?? OTHER;

/** "initial_specification" reads Initial Specification. */
export const phaseName = (type: string) =>
  type
    .split('_')
    .filter(Boolean)
    .map((word) => word[0]!.toUpperCase() + word.slice(1))
    .join(' ');

function startedAt(timestamp: string | undefined): string | null {
  if (!timestamp) return null;
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function Stat({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="rounded-lg bg-base-200 p-3">
      <div className="text-xs text-base-content/60">{label}</div>
      <div className="text-lg font-semibold">{value}</div>
    </div>
  );
}

export function PhaseTimeline({ analysis }: { analysis: PhaseAnalysis }) {
  return (
    <div className="space-y-3">
      <section className="card bg-base-100 shadow-sm">
        <div className="card-body gap-3 p-4">
          <h3 className="flex items-center gap-2 font-semibold">
            <Workflow size={18} className="text-primary" /> Session Flow
          </h3>
          <div className="grid grid-cols-3 gap-3">
            <Stat label="Total Phases" value={analysis.totalPhases} />
            <Stat label="Total Steps" value={analysis.totalSteps} />
            <Stat label="Duration" value={formatSpanDuration(analysis.sessionDurationMs)} />
          </div>
          {analysis.pattern && (
            <p className="text-sm">
              <span className="font-semibold">Pattern: </span>
              {analysis.pattern}
            </p>
          )}
        </div>
      </section>
      {analysis.phases.map((phase, index) => {
        const { icon: Icon, tone } = phaseLook(phase.phaseType);
        const started = startedAt(phase.timestamp);
        return (
          <section key={index} className={`card border-l-4 bg-base-100 shadow-sm ${tone}`}>
            <div className="card-body gap-2 p-4">
              <div className="flex flex-wrap items-center gap-x-4 gap-y-1">
                <Icon size={18} />
                <h4 className="font-semibold text-base-content">{phaseName(phase.phaseType)}</h4>
                <span className="text-xs text-base-content/70">
                  Steps: {phase.startStep}-{phase.endStep} ({phase.stepCount} messages)
                </span>
                <span className="text-xs text-base-content/70">Duration: {formatStepDuration(phase.durationMs)}</span>
                {started && <span className="text-xs text-base-content/70">Started: {started}</span>}
              </div>
              <p className="text-sm whitespace-pre-wrap text-base-content">{phase.summary}</p>
            </div>
          </section>
        );
      })}
    </div>
  );
}
