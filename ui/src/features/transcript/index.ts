export { TranscriptTab, type TranscriptTabProps } from './TranscriptTab';
export { TimelineItemView } from './TimelineItemView';
export { useSessionContent, loadSessionContent } from './use-session-content';
export { messageCount, timelineProcessorRegistry, TimelineProcessorRegistry } from './timeline';
export { transcriptKeys } from './keys';
export type * from './types';
