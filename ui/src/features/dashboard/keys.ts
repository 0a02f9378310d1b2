// Under "local-sessions", so whatever makes the session lists read again also recounts them.
export const dashboardKeys = { totals: ['local-sessions', 'totals'] as const };
