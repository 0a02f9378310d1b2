/** Hours and minutes from one hour, minutes and seconds from one minute, else seconds. */
export function formatTodoDuration(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  if (seconds >= 3600) return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
  if (seconds >= 60) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  return `${seconds}s`;
}

export const timeOfDay = (iso: string) => new Date(iso).toLocaleTimeString();
export const dateAndTime = (iso: string) => new Date(iso).toLocaleString();
