import { errorText } from '../lib/errors';
import type { InvokeArgs, NativeMessageHandler, Transport } from './transport';

// The native window answers every message with {ok: result} or {err: error}; events arrive
// through the global dispatcher, so there is nothing to set up per event name.
export function createNativeTransport(handler: NativeMessageHandler): Transport {
  return {
    async invoke(cmd: string, args: InvokeArgs): Promise<unknown> {
      let reply: unknown;
      try {
        reply = await handler.postMessage({ cmd, args });
      } catch (error) {
        throw `Command ${cmd} failed: ${errorText(error)}`;
      }
      if (typeof reply === 'object' && reply !== null) {
        if ('ok' in reply) return reply.ok;
        if ('err' in reply) throw reply.err;
      }
      throw `Command ${cmd} failed: malformed reply`;
    },
    subscribe: () => Promise.resolve(),
  };
}
