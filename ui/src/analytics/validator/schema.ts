import { z } from 'zod';

const EMPTY = 'Must not be empty';
const nonEmpty = z.string().min(1, EMPTY);
const count = z.number().int().nonnegative().optional();
const object = z.record(z.string(), z.unknown());

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:Z|[+-](\d{2}):(\d{2}))$/i;

/**
 * Whether the text is an RFC 3339 date-time: a real calendar day, a time of day and its offset
 * ("Z" or ±hh:mm), the fraction of a second optional. The converters write their times in these
 * forms (OpenCode's as "+00:00" without a zero fraction), so a clean session validates clean.
 */
export function isRfc3339Timestamp(value: string): boolean {
  const parts = RFC3339.exec(value);
  if (!parts) return false;
  const [year, month, day, hour, minute, second, offsetHour = 0, offsetMinute = 0] = parts
    .slice(1)
    .map((part) => (part === undefined ? undefined : Number(part))) as number[];
  const date = new Date(0);
  date.setUTCFullYear(year!, month! - 1, day!);
  const realDay = date.getUTCFullYear() === year && date.getUTCMonth() === month! - 1 && date.getUTCDate() === day;
  return realDay && hour! <= 23 && minute! <= 59 && second! <= 59 && offsetHour <= 23 && offsetMinute <= 59;
}

const block = z.discriminatedUnion('type', [
  z.object({ type: z.literal('text'), text: nonEmpty }),
  z.object({ type: z.literal('thinking'), thinking: z.string().optional(), signature: z.string().optional() }),
  // A freeform tool (a patch tool, say) takes its input as raw text.
  z.object({ type: z.literal('tool_use'), id: nonEmpty, name: nonEmpty, input: z.union([object, z.string()]) }),
  z.object({ type: z.literal('tool_result'), tool_use_id: nonEmpty, content: nonEmpty, is_error: z.boolean().optional() }),
]);

export const CanonicalMessageSchema = z.object({
  uuid: nonEmpty,
  timestamp: z.string().refine(isRfc3339Timestamp, 'Must be a valid RFC3339/ISO 8601 timestamp'),
  type: z.enum(['user', 'assistant', 'meta'], { error: "Must be 'user', 'assistant', or 'meta'" }),
  sessionId: nonEmpty,
  provider: nonEmpty,
  message: z.object({
    role: nonEmpty,
    content: z.union([z.string(), z.array(block)]),
    model: z.string().optional(),
    usage: z
      .object({
        input_tokens: count,
        output_tokens: count,
        cache_creation_input_tokens: count,
        cache_read_input_tokens: count,
      })
      .optional(),
  }),
  cwd: z.string().optional(),
  gitBranch: z.string().optional(),
  version: z.string().optional(),
  logicalParentUuid: z.string().optional(),
  userType: z.string().optional(),
  requestId: z.string().optional(),
  level: z.string().optional(),
  subtype: z.string().optional(),
  content: z.string().optional(),
  toolUseID: z.string().optional(),
  parentUuid: z.string().nullable().optional(),
  isSidechain: z.boolean().optional(),
  isMeta: z.boolean().optional(),
  providerMetadata: object.optional(),
  compactMetadata: object.optional(),
  toolUseResult: z.unknown().optional(),
});
