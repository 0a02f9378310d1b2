// The size form is the screens' one; these views add their own counts.
export { formatFileSize } from '../../lib/formats';

/** "{n} file" or "{n} files", and the like. */
export const plural = (count: number, one: string, many = `${one}s`) => `${count} ${count === 1 ? one : many}`;
