export { useCoreMetricsPipeline } from './use-core-metrics-pipeline';
export { useDelayedAiProcessing } from './use-delayed-ai-processing';
export { useSessionIngest } from './use-session-ingest';
export { useSessionProcessing } from './use-session-processing';
export { useAiProcessing } from './use-ai-processing';

import { useCoreMetricsPipeline } from './use-core-metrics-pipeline';
import { useDelayedAiProcessing } from './use-delayed-ai-processing';
import { useSessionIngest } from './use-session-ingest';

/** The three background workers of the analytics engine, in the order the frame starts them. */
export function useAnalyticsPipelines(): void {
  useSessionIngest();
  useCoreMetricsPipeline();
  useDelayedAiProcessing();
}
