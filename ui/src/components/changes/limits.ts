// Past these a file's diff is drawn without highlighting, and only when asked for: highlighting
// and laying out that many rows would stall the page.
export const LARGE_DIFF_MAX_LINES = 5_000;
export const LARGE_DIFF_MAX_BYTES = 1024 * 1024;

/** Highest the Markdown and configuration contents grow before they scroll. */
export const CODE_VIEW_MAX_HEIGHT_PX = 600;
