// The one function that turns a session's canonical text into its metric results, and the
// messages the metrics worker takes and gives.
import { errorMessage, type MetricResult } from '../metrics/base';
import { ProcessorRegistry, type BaseProviderProcessor, type MetricsContext } from '../processors/providers';

export interface MetricsJob {
  provider: string;
  content: string;
  context: MetricsContext;
}

export type MetricsRequest = MetricsJob & { id: number };
export type MetricsReply = { id: number; ok: true; results: MetricResult[] } | { id: number; ok: false; message: string };

const registry = new ProcessorRegistry();

/** The provider's processor; an unknown provider is an error. */
export function processorFor(provider: string): BaseProviderProcessor {
  const processor = registry.getProcessor(provider);
  if (!processor) throw new Error(`No processor found for provider: ${provider}`);
  return processor;
}

/** Parses a session's canonical text and runs every family on it. */
export function computeMetrics({ provider, content, context }: MetricsJob): MetricResult[] {
  return processorFor(provider).processMetrics(content, context);
}

/** The worker's answer to one request: the results, or the error's message. */
export function answer(request: MetricsRequest): MetricsReply {
  try {
    return { id: request.id, ok: true, results: computeMetrics(request) };
  } catch (error) {
    return { id: request.id, ok: false, message: errorMessage(error) };
  }
}
