// The one Node module the build configuration uses; the project carries no Node typings.
declare module 'node:zlib' {
  export function gzipSync(data: string | Uint8Array): Uint8Array;
}
