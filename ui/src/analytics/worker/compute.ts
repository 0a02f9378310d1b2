// The one function that turns a session's canonical text into its metric results, and the
// messages the metrics workers take and give.
import { decodeReply, fetchReply } from '../../lib/reply-bytes';
import type { CommandRequest } from '../../lib/reply-bytes';
import { errorMessage, type MetricResult } from '../metrics/base';
import { ProcessorRegistry, type BaseProviderProcessor, type MetricsContext } from '../processors/providers';

export interface MetricsJob {
  provider: string;
  content: string;
  context: MetricsContext;
}

/** A job whose text the worker fetches itself with `request` (the page's thread never takes it in). */
export type FetchingJob = Omit<MetricsJob, 'content'> & { request: CommandRequest };

export type MetricsRequest = (MetricsJob | FetchingJob) & { id: number };
export type MetricsReply =
  | { id: number; ok: true; results: MetricResult[] }
  | { id: number; ok: false; message: string }
  /** The worker's own request had no good reply: the page reads the text and sends it. */
  | { id: number; ok: false; unfetched: true };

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

/** The worker's answer to one request whose text is in hand: the results, or the error's message. */
export function answer(request: MetricsJob & { id: number }): MetricsReply {
  try {
    return { id: request.id, ok: true, results: computeMetrics(request) };
  } catch (error) {
    return { id: request.id, ok: false, message: errorMessage(error) };
  }
}

/** A worker's answer to any request: a request that carries the command is fetched first. */
export async function answerRequest(request: MetricsRequest): Promise<MetricsReply> {
  if ('content' in request) return answer(request);
  const bytes = await fetchReply(request.request);
  if (!bytes) return { id: request.id, ok: false, unfetched: true };
  let content: string;
  try {
    content = decodeReply('get_session_content', bytes);
  } catch (error) {
    return { id: request.id, ok: false, message: errorMessage(error) };
  }
  return answer({ id: request.id, provider: request.provider, context: request.context, content });
}
