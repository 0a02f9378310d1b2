// A fetch-compatible function over the shell's HTTP module: the back end makes the request, so
// only addresses on its allow-list are reached. The body streams in as the caller reads it, and
// an AbortSignal cancels the transfer wherever it is.
import { invoke } from './core';

interface ResponseHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

interface BodyChunk {
  data: string;
  done: boolean;
}

// Statuses whose Response may not carry a body.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function abortError(signal: AbortSignal | null | undefined): unknown {
  return signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// A failed fetch rejects with a TypeError, as the global one does; its message is the back end's text.
function networkError(error: unknown): unknown {
  return typeof error === 'string' ? new TypeError(error) : error;
}

const cancel = (rid: number) => invoke<null>('plugin:http|fetch_cancel', { rid }).catch(() => undefined);

function bodyStream(rid: number, signal: AbortSignal | null | undefined): ReadableStream<Uint8Array> {
  let ended = false;
  const onAbort = () => {
    if (!ended) void cancel(rid);
  };
  signal?.addEventListener('abort', onAbort, { once: true });
  const finish = () => {
    ended = true;
    signal?.removeEventListener('abort', onAbort);
  };
  return new ReadableStream<Uint8Array>({
    // One chunk per pull: the back end reads the network only as fast as this stream is read.
    async pull(controller) {
      if (signal?.aborted) {
        finish();
        controller.error(abortError(signal));
        return;
      }
      let chunk: BodyChunk;
      try {
        chunk = await invoke<BodyChunk>('plugin:http|fetch_read_body', { rid });
      } catch (error) {
        finish();
        controller.error(signal?.aborted ? abortError(signal) : networkError(error));
        return;
      }
      const bytes = fromBase64(chunk.data);
      if (bytes.length > 0) controller.enqueue(bytes);
      if (chunk.done) {
        finish();
        controller.close();
      }
    },
    cancel() {
      finish();
      void cancel(rid);
    },
  });
}

function responseHeaders(pairs: [string, string][]): Headers {
  const headers = new Headers();
  for (const [name, value] of pairs) {
    try {
      headers.append(name, value);
    } catch {
      // A value the Headers class cannot hold is left out rather than failing the response.
    }
  }
  return headers;
}

/** Like the global fetch, but through the back end and its allow-list; rejects with the back end's text. */
export async function fetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined);
  if (signal?.aborted) throw abortError(signal);
  const request = new Request(input, init);
  const bytes = new Uint8Array(await request.arrayBuffer());
  const withBody = bytes.length > 0 || !['GET', 'HEAD'].includes(request.method);

  let rid: number;
  try {
    rid = await invoke<number>('plugin:http|fetch', {
      clientConfig: {
        method: request.method,
        url: request.url,
        headers: [...request.headers.entries()],
        data: withBody ? toBase64(bytes) : null,
      },
    });
  } catch (error) {
    throw networkError(error);
  }
  if (signal?.aborted) {
    await cancel(rid);
    throw abortError(signal);
  }

  const aborted = new Promise<never>((_, reject) => {
    signal?.addEventListener('abort', () => reject(abortError(signal)), { once: true });
  });
  const onAbort = () => void cancel(rid);
  signal?.addEventListener('abort', onAbort, { once: true });
  let head: ResponseHead;
  try {
    head = await Promise.race([invoke<ResponseHead>('plugin:http|fetch_send', { rid }), aborted]);
  } catch (error) {
    if (signal?.aborted) throw abortError(signal);
    throw networkError(error);
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }

  const nullBody = NULL_BODY_STATUSES.has(head.status) || request.method === 'HEAD';
  if (nullBody) void cancel(rid);
  const response = new Response(nullBody ? null : bodyStream(rid, signal), {
    status: head.status,
    statusText: head.statusText,
    headers: responseHeaders(head.headers),
  });
  Object.defineProperty(response, 'url', { value: head.url });
  return response;
}
