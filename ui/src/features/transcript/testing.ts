// Timelines for the tests, from canonical lines as the converter writes them.
import { CanonicalParser } from '../../analytics';
import { jsonl } from '../../analytics/testing';
import { timelineProcessorRegistry } from './timeline';
import type { DisplayMessage, Timeline } from './types';

export function messagesOf(lines: unknown[]): DisplayMessage[] {
  return new CanonicalParser()
    .parseSession(jsonl(lines))
    .messages.map((message) => ({ ...message, timestamp: message.timestamp.toISOString() }));
}

export function timelineOf(lines: unknown[], provider = 'claude-code'): Timeline {
  return timelineProcessorRegistry.getProcessor(provider).process(messagesOf(lines));
}
