import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('./core', () => ({ invoke: (cmd: string, args: unknown) => invoke(cmd, args) }));

const { fetch } = await import('./fetch');

const b64 = (text: string) => btoa(text);
const head = (status: number, headers: [string, string][] = []) => ({
  status,
  statusText: status === 200 ? 'OK' : '',
  url: 'https://api.openai.com/v1/models',
  headers,
  rid: 7,
});

// A back end that answers each command from a table; body chunks are handed out in order.
function backEnd(answers: { send?: unknown; chunks?: { data: string; done: boolean }[]; fetchError?: string }) {
  const chunks = [...(answers.chunks ?? [])];
  invoke.mockImplementation(async (cmd: string) => {
    switch (cmd) {
      case 'plugin:http|fetch':
        if (answers.fetchError) throw answers.fetchError;
        return 7;
      case 'plugin:http|fetch_send':
        return answers.send;
      case 'plugin:http|fetch_read_body':
        return chunks.shift() ?? { data: '', done: true };
      case 'plugin:http|fetch_cancel':
        return null;
      default:
        throw new Error(`unexpected ${cmd}`);
    }
  });
}

const commands = () => invoke.mock.calls.map(([cmd]) => cmd);
const firstConfig = () => invoke.mock.calls[0]?.[1].clientConfig;

beforeEach(() => {
  invoke.mockReset();
});

describe('fetch over the HTTP module', () => {
  it('sends method, headers and body, and answers a Response with ok, status, headers, json', async () => {
    backEnd({
      send: head(200, [['content-type', 'application/json']]),
      chunks: [
        { data: b64('{"data":'), done: false },
        { data: b64('[1]}'), done: true },
      ],
    });
    const response = await fetch('https://api.openai.com/v1/models', {
      method: 'POST',
      headers: { Authorization: 'Bearer k' },
      body: JSON.stringify({ a: 1 }),
    });
    expect(response.ok).toBe(true);
    expect(response.status).toBe(200);
    expect(response.url).toBe('https://api.openai.com/v1/models');
    expect(response.headers.get('content-type')).toBe('application/json');
    expect(await response.json()).toEqual({ data: [1] });

    expect(firstConfig()).toMatchObject({ method: 'POST', url: 'https://api.openai.com/v1/models' });
    expect(firstConfig().headers).toContainEqual(['authorization', 'Bearer k']);
    expect(atob(firstConfig().data)).toBe('{"a":1}');
  });

  it.each([
    ['a GET has no body', 'GET', null],
    ['an empty POST still says it has one', 'POST', ''],
  ])('%s', async (_name, method, data) => {
    backEnd({ send: head(200) });
    await (await fetch('https://api.openai.com/', { method })).text();
    expect(firstConfig().data).toBe(data);
  });

  it.each([
    ['204 has no body', 204],
    ['304 has no body', 304],
  ])('%s, and its transfer is released', async (_name, status) => {
    backEnd({ send: head(status) });
    const response = await fetch('https://api.openai.com/');
    expect(response.ok).toBe(status < 300);
    expect(response.body).toBeNull();
    expect(commands()).toContain('plugin:http|fetch_cancel');
  });

  it('a non-2xx reply is a Response, not a rejection', async () => {
    backEnd({ send: head(401), chunks: [{ data: b64('denied'), done: true }] });
    const response = await fetch('https://api.openai.com/');
    expect(response.ok).toBe(false);
    expect(await response.text()).toBe('denied');
  });

  it('a refused address rejects with the module text and sends nothing', async () => {
    backEnd({ fetchError: 'url not allowed on the configured scope: http://api.openai.com/' });
    await expect(fetch('http://api.openai.com/')).rejects.toThrow(
      new TypeError('url not allowed on the configured scope: http://api.openai.com/'),
    );
    expect(commands()).toEqual(['plugin:http|fetch']);
  });

  it('a signal aborted before the call reaches nothing', async () => {
    backEnd({ send: head(200) });
    const controller = new AbortController();
    controller.abort();
    await expect(fetch('https://api.openai.com/', { signal: controller.signal })).rejects.toMatchObject({
      name: 'AbortError',
    });
    expect(invoke).not.toHaveBeenCalled();
  });

  it('an abort while the body streams cancels the transfer and errors the body', async () => {
    let release!: () => void;
    const stalled = new Promise<void>((resolve) => (release = resolve));
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'plugin:http|fetch') return 7;
      if (cmd === 'plugin:http|fetch_send') return head(200);
      if (cmd === 'plugin:http|fetch_read_body') {
        await stalled;
        throw 'request cancelled';
      }
      return null;
    });
    const controller = new AbortController();
    const response = await fetch('https://api.openai.com/', { signal: controller.signal });
    const reading = response.text();
    controller.abort();
    release();
    await expect(reading).rejects.toMatchObject({ name: 'AbortError' });
    expect(invoke).toHaveBeenCalledWith('plugin:http|fetch_cancel', { rid: 7 });
  });

  it('an abort while waiting for the head cancels the request', async () => {
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'plugin:http|fetch') return 7;
      if (cmd === 'plugin:http|fetch_send') return new Promise(() => {});
      return null;
    });
    const controller = new AbortController();
    const pending = fetch('https://api.openai.com/', { signal: controller.signal });
    await vi.waitFor(() => expect(commands()).toContain('plugin:http|fetch_send'));
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(invoke).toHaveBeenCalledWith('plugin:http|fetch_cancel', { rid: 7 });
  });
});
