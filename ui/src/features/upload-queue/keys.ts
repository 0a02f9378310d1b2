export const uploadQueueKeys = {
  all: ['upload-queue'] as const,
  items: ['upload-queue', 'items'] as const,
  status: ['upload-queue', 'status'] as const,
};
