// What the session viewer and the project detail draw of these views.
export { ClaudeFilesView } from './ClaudeFilesView';
export { ContextFilesView } from './ContextFilesView';
export { formatFileSize } from './format';
export { GitChangesView } from './GitChangesView';
export { changesKeys } from './keys';
export { type ChangesBadge, type ContextBadge, useChangesBadge, useClaudeFiles, useContextBadge } from './queries';
export type { ChangesSession } from './session';
export { SessionChangesTab, SessionContextTab } from './SessionTabs';
