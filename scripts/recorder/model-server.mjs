#!/usr/bin/env node
// A scripted model server on 127.0.0.1 that speaks the four streaming APIs the assistant tools
// use (Anthropic Messages, OpenAI Responses, OpenAI Chat Completions, Gemini
// streamGenerateContent). It plays a scenario named by a marker "[[scenario:NAME]]" in the last
// user prompt of a request; the step within the scenario is the number of tool results that
// follow that prompt, so the server keeps no conversation state and a resumed session works.
// Each reply's token usage is logged (one JSON line) so the sums a session was sent are known.
//
//   node model-server.mjs --port 0 --log replies.jsonl [--requests DIR]
// prints "listening PORT" on stdout once it accepts connections.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { SCENARIOS, ROLES } from './scenarios.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
const logFile = args.log ?? 'replies.jsonl';
const requestDir = args.requests ?? null;
if (requestDir) fs.mkdirSync(requestDir, { recursive: true });

let run = 'none'; // the recorder names the run in progress (GET /_ctl/run?name=...)
let replyCount = 0;
let requestCount = 0;
const attempts = new Map(); // "run|scenario|step" -> attempts seen, for steps that fail a few times

// Distinct, non-round numbers per reply so a sum identifies which replies it holds.
function usageFor(n) {
  return {
    input: 1013 + 97 * n,
    output: 41 + 13 * n,
    cache_read: 517 + 59 * n,
    cache_write: 211 + 23 * n,
    reasoning: 7 + 3 * n,
  };
}

function log(entry) {
  fs.appendFileSync(logFile, JSON.stringify({ run, ...entry }) + '\n');
}

// ---------------------------------------------------------------------------------------------
// Reading requests: the last marked user prompt, the tool results after it, the tools offered.

const MARKER = /\[\[scenario:([a-z0-9_-]+)\]\]/gi;

function lastMarker(texts) {
  let found = null;
  for (const t of texts) {
    for (const m of String(t).matchAll(MARKER)) found = m[1].toLowerCase();
  }
  return found;
}

// Returns [{marker, index}] over a list of messages given a function that yields the user-typed
// text of a message (null when the message is not a user prompt) and one that counts its tool
// results.
function locate(messages, promptText, toolResults) {
  let at = -1;
  let scenario = null;
  messages.forEach((m, i) => {
    const text = promptText(m);
    if (text == null) return;
    const s = lastMarker([text]);
    if (s) {
      scenario = s;
      at = i;
    }
  });
  if (at < 0) return { scenario: null, step: 0 };
  let step = 0;
  for (const m of messages.slice(at + 1)) step += toolResults(m);
  return { scenario, step };
}

function textOf(content) {
  if (content == null) return '';
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((c) => (typeof c === 'string' ? c : c.text ?? '')).join('\n');
  return String(content.text ?? '');
}

const apis = {
  anthropic: {
    read(body) {
      const messages = body.messages ?? [];
      const where = locate(
        messages,
        (m) => {
          if (m.role !== 'user') return null;
          if (typeof m.content === 'string') return m.content;
          return (m.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');
        },
        (m) => (m.role === 'user' && Array.isArray(m.content) ? m.content.filter((c) => c.type === 'tool_result').length : 0),
      );
      const tools = (body.tools ?? []).filter((t) => t.name).map((t) => ({ name: t.name, about: t.description, schema: t.input_schema ?? {} }));
      return { ...where, tools, model: body.model, stream: body.stream === true };
    },
  },
  responses: {
    read(body) {
      const input = Array.isArray(body.input) ? body.input : [{ type: 'message', role: 'user', content: body.input }];
      const where = locate(
        input,
        (m) => ((m.type === 'message' || m.type === undefined) && m.role === 'user' ? textOf(m.content) : null),
        (m) => (/_output$/.test(m.type ?? '') ? 1 : 0),
      );
      // A namespace groups tools (e.g. the sub-agent tools); its tools are called by their own
      // name with the namespace beside it.
      const tools = (body.tools ?? [])
        .flatMap((t) => (t.type === 'namespace' ? (t.tools ?? []).map((x) => ({ ...x, namespace: t.name })) : [t]))
        .filter((t) => t.name)
        .map((t) => ({ name: t.name, kind: t.type, namespace: t.namespace, schema: t.parameters ?? {}, format: t.format }));
      return { ...where, tools, model: body.model, stream: body.stream !== false };
    },
  },
  chat: {
    read(body) {
      const messages = body.messages ?? [];
      const where = locate(
        messages,
        (m) => (m.role === 'user' ? textOf(m.content) : null),
        (m) => (m.role === 'tool' ? 1 : 0),
      );
      const tools = (body.tools ?? [])
        .filter((t) => t.function?.name)
        .map((t) => ({ name: t.function.name, schema: t.function.parameters ?? {} }));
      return { ...where, tools, model: body.model, stream: body.stream === true };
    },
  },
  gemini: {
    read(body, model, stream) {
      const contents = body.contents ?? [];
      const where = locate(
        contents,
        (c) => {
          if (c.role !== 'user') return null;
          const texts = (c.parts ?? []).filter((p) => typeof p.text === 'string').map((p) => p.text);
          return texts.length ? texts.join('\n') : null;
        },
        (c) => (c.parts ?? []).filter((p) => p.functionResponse).length,
      );
      const tools = (body.tools ?? [])
        .flatMap((t) => t.functionDeclarations ?? [])
        .map((f) => ({ name: f.name, schema: f.parametersJsonSchema ?? f.parameters ?? {} }));
      return { ...where, tools, model, stream, json: body.generationConfig?.responseMimeType === 'application/json', responseSchema: body.generationConfig?.responseJsonSchema ?? body.generationConfig?.responseSchema };
    },
  },
};

// ---------------------------------------------------------------------------------------------
// Choosing the reply: a scenario step becomes {reasoning?, text?, call?{name, args}} or a failure.

function pickTool(role, tools) {
  for (const pattern of ROLES[role] ?? []) {
    const t = tools.find((x) => pattern.test(x.name));
    if (t) return t;
  }
  return null;
}

// Fills a tool's arguments from its JSON schema and the step's meaning (command, path, old/new
// text, prompt, todos), so one scenario drives tools whose parameters are named differently.
function fillArgs(schema, meaning, cwd) {
  const props = schema?.properties ?? {};
  const required = new Set(schema?.required ?? []);
  const out = {};
  for (const [name, prop] of Object.entries(props)) {
    const v = valueFor(name, prop, meaning, cwd);
    if (v !== undefined) out[name] = v;
    else if (required.has(name)) out[name] = defaultFor(prop, name);
  }
  return out;
}

function abs(p, cwd) {
  return p && !p.startsWith('/') && cwd ? path.join(cwd, p) : p;
}

function valueFor(name, prop, m, cwd) {
  const n = name.toLowerCase().replace(/[_-]/g, '');
  const type = Array.isArray(prop?.type) ? prop.type[0] : prop?.type;
  if (m.command && ['command', 'cmd', 'script'].includes(n)) {
    return type === 'array' ? ['bash', '-lc', m.command] : m.command;
  }
  if (m.command && n === 'workdir' && cwd) return cwd;
  if (m.path && ['path', 'filepath', 'file', 'absolutepath', 'filename', 'target', 'targetfile'].includes(n)) return abs(m.path, cwd);
  if (m.old != null && ['oldstring', 'oldstr', 'oldtext', 'search'].includes(n)) return m.old;
  if (m.new != null && ['newstring', 'newstr', 'newtext', 'replace', 'replacement'].includes(n)) return m.new;
  if (m.new != null && n === 'content' && m.write) return m.new;
  if (m.old != null && n === 'instruction') return 'Change the greeting.';
  if (m.old != null && n === 'expectedreplacements') return 1;
  if (m.patch && ['input', 'patch'].includes(n)) return m.patch;
  if (m.wait && n === 'targets') return [lastAgentId(m.raw)];
  if (m.wait && n === 'timeoutms') return 60000;
  if (m.prompt && ['prompt', 'task', 'message', 'query', 'objective', 'input', 'request'].includes(n)) return m.prompt;
  if (m.prompt && ['subagenttype', 'agenttype', 'agent', 'agentname', 'name', 'type'].includes(n)) {
    if (prop?.enum) return prop.enum.find((e) => /general|explore|task/i.test(e)) ?? prop.enum[0];
    // Without a list of names, the tool's description or the system prompt names its agents.
    if (/general-purpose/.test(`${m.about ?? ''} ${prop?.description ?? ''}`)) return 'general-purpose';
    if (/\bgeneralist ->/.test(m.raw ?? '')) return 'generalist';
    return m.agent ?? 'general';
  }
  if (['description', 'title', 'summary'].includes(n)) return m.description ?? 'Recorded step';
  if (m.todos && ['todos', 'plan', 'items', 'tasks', 'todolist'].includes(n)) return todosFor(prop, m.todos);
  if (m.todos && n === 'explanation') return 'Plan for the change.';
  if (m.todos && n === 'merge') return false;
  if (m.command && n === 'timeout' && type) return type === 'string' ? '30' : 30000;
  if (m.command && (n === 'timeoutms' || n === 'yieldtimems')) return 10000;
  if (m.command && n === 'mode' && prop?.enum) return prop.enum.includes('sync') ? 'sync' : prop.enum[0];
  if (m.command && n === 'initialwait') return 10;
  if (m.command && n === 'sandboxpermissions') return undefined;
  return undefined;
}

// The id of the sub-agent the last spawn started, as its tool output (JSON in a string) names it.
function lastAgentId(raw) {
  const ids = [...String(raw ?? '').matchAll(/agent_id\\*":\\*"([0-9a-zA-Z-]+)/g)].map((m) => m[1]);
  return ids.at(-1) ?? 'agent';
}

function todosFor(prop, todos) {
  const item = prop?.items ?? {};
  const ip = item.properties ?? {};
  return todos.map((t, i) => {
    const o = {};
    for (const [name, p] of Object.entries(ip)) {
      const n = name.toLowerCase();
      if (['content', 'step', 'title', 'description', 'text', 'task'].includes(n)) o[name] = t.text;
      else if (n === 'activeform') o[name] = `Doing: ${t.text}`;
      else if (n === 'status') o[name] = statusFor(p, t.status);
      else if (n === 'priority') o[name] = p.enum ? (p.enum.includes('medium') ? 'medium' : p.enum[0]) : 'medium';
      else if (n === 'id') o[name] = p.type === 'number' || p.type === 'integer' ? i + 1 : String(i + 1);
      else if ((item.required ?? []).includes(name)) o[name] = defaultFor(p, name);
    }
    return Object.keys(ip).length ? o : t.text;
  });
}

function statusFor(prop, wanted) {
  const values = prop?.enum ?? ['pending', 'in_progress', 'completed'];
  const aliases = { in_progress: ['in_progress', 'in-progress', 'inprogress', 'active'], pending: ['pending', 'todo', 'not-started', 'not_started'], completed: ['completed', 'done', 'complete'] };
  return values.find((v) => (aliases[wanted] ?? [wanted]).includes(v)) ?? values[0];
}

function defaultFor(prop, name) {
  const type = Array.isArray(prop?.type) ? prop.type[0] : prop?.type;
  if (prop?.enum) return prop.enum[0];
  switch (type) {
    case 'string': return name === 'description' ? 'Recorded step' : '';
    case 'number': case 'integer': return 1;
    case 'boolean': return false;
    case 'array': return [];
    case 'object': return {};
    default: return '';
  }
}

// A JSON answer for the tools' own structured side requests (e.g. "who speaks next").
function jsonFromSchema(schema) {
  if (!schema) return { ok: true };
  const type = String(Array.isArray(schema.type) ? schema.type[0] : schema.type ?? 'object').toLowerCase();
  if (schema.enum) return schema.enum.includes('user') ? 'user' : schema.enum[0];
  if (type === 'object') {
    const o = {};
    for (const [k, p] of Object.entries(schema.properties ?? {})) {
      if (k === 'next_speaker') o[k] = 'user';
      else if (k === 'reasoning') o[k] = 'The answer is complete.';
      else o[k] = jsonFromSchema(p);
    }
    return o;
  }
  if (type === 'array') return [];
  if (type === 'boolean') return false;
  if (type === 'number' || type === 'integer') return 0;
  return 'Recorded session';
}

function cwdFromRequest(raw) {
  const m = raw.match(/(?:working directory|cwd|Working directory|<cwd>)[^/]{0,40}(\/[^\s"'<\\]+)/i);
  return m ? m[1] : null;
}

function decide(api, req, raw) {
  if (!req.scenario || req.tools.length === 0) {
    if (req.json) return { kind: 'aux', text: JSON.stringify(jsonFromSchema(req.responseSchema)) };
    return { kind: 'aux', text: 'Recorded session' };
  }
  const script = SCENARIOS[req.scenario];
  if (!script) return { kind: 'main', text: `No scenario named ${req.scenario}.` };
  // A step whose kind of tool this tool lacks is left out (a tool offers the same tools on
  // every request of a session, so the steps stay numbered alike).
  const scenario = script.filter((s) => !s.call || pickTool(s.call.role, req.tools) || (s.call.fallback && pickTool(s.call.fallback.role, req.tools)));
  const step = scenario[Math.min(req.step, scenario.length - 1)];
  const reply = { kind: 'main', label: step.label, reasoning: step.reasoning, text: step.text };
  if (step.fail) {
    const key = `${run}|${req.scenario}|${req.step}`;
    const seen = (attempts.get(key) ?? 0) + 1;
    attempts.set(key, seen);
    if (step.fail.times == null || seen <= step.fail.times) return { kind: 'main', label: step.label, fail: step.fail.status ?? 500 };
  }
  if (step.call && req.step < scenario.length - 1) {
    let tool = pickTool(step.call.role, req.tools);
    let meaning = step.call;
    if (!tool && step.call.fallback) {
      meaning = { ...step.call, ...step.call.fallback };
      tool = pickTool(meaning.role, req.tools);
    }
    if (tool) {
      const cwd = cwdFromRequest(raw);
      if (tool.kind === 'custom') {
        reply.call = { name: tool.name, custom: true, input: meaning.patch ?? '' };
      } else {
        reply.call = { name: tool.name, namespace: tool.namespace, args: fillArgs(tool.schema, { ...meaning, about: tool.about, raw }, cwd) };
      }
    } else {
      reply.text = `(no tool for ${step.call.role}) ${reply.text ?? ''}`;
      log({ warning: `no tool for role ${step.call.role}`, offered: req.tools.map((t) => t.name) });
    }
  }
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Writing replies in each API's streaming form.

function id(prefix) {
  return `${prefix}_${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;
}

function sse(res, event, data) {
  if (event) res.write(`event: ${event}\n`);
  res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
}

function startSse(res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
}

const writers = {
  anthropic(res, reply, u, req) {
    const msgId = id('msg');
    const blocks = [];
    if (reply.reasoning) blocks.push({ type: 'thinking', thinking: reply.reasoning, signature: `sig${msgId}` });
    if (reply.text) blocks.push({ type: 'text', text: reply.text });
    if (reply.call) blocks.push({ type: 'tool_use', id: id('toolu'), name: reply.call.name, input: reply.call.args });
    const usage = { input_tokens: u.input, cache_creation_input_tokens: u.cache_write, cache_read_input_tokens: u.cache_read, output_tokens: u.output };
    const stop = reply.call ? 'tool_use' : 'end_turn';
    if (!req.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: msgId, type: 'message', role: 'assistant', model: req.model, content: blocks, stop_reason: stop, stop_sequence: null, usage }));
      return;
    }
    startSse(res);
    sse(res, 'message_start', { type: 'message_start', message: { id: msgId, type: 'message', role: 'assistant', model: req.model, content: [], stop_reason: null, stop_sequence: null, usage: { ...usage, output_tokens: 1 } } });
    blocks.forEach((b, index) => {
      if (b.type === 'thinking') {
        sse(res, 'content_block_start', { type: 'content_block_start', index, content_block: { type: 'thinking', thinking: '', signature: '' } });
        sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'thinking_delta', thinking: b.thinking } });
        sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'signature_delta', signature: b.signature } });
      } else if (b.type === 'text') {
        sse(res, 'content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
        sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: b.text } });
      } else {
        sse(res, 'content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } });
        sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } });
      }
      sse(res, 'content_block_stop', { type: 'content_block_stop', index });
    });
    sse(res, 'message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: u.output } });
    sse(res, 'message_stop', { type: 'message_stop' });
    res.end();
  },

  responses(res, reply, u, req) {
    const respId = id('resp');
    let seq = 0;
    const ev = (type, data) => sse(res, type, { type, sequence_number: seq++, ...data });
    const base = { id: respId, object: 'response', created_at: Math.floor(Date.now() / 1000), model: req.model, output: [] };
    const output = [];
    startSse(res);
    ev('response.created', { response: { ...base, status: 'in_progress' } });
    ev('response.in_progress', { response: { ...base, status: 'in_progress' } });
    const emit = (item, streamPart) => {
      const output_index = output.length;
      ev('response.output_item.added', { output_index, item: { ...item, ...(item.type === 'message' ? { content: [], status: 'in_progress' } : {}), ...(item.type === 'function_call' ? { arguments: '', status: 'in_progress' } : {}), ...(item.type === 'reasoning' ? { summary: [] } : {}) } });
      streamPart?.(output_index);
      ev('response.output_item.done', { output_index, item });
      output.push(item);
    };
    if (reply.reasoning) {
      const item = { id: id('rs'), type: 'reasoning', summary: [{ type: 'summary_text', text: reply.reasoning }] };
      emit(item, (output_index) => {
        const common = { item_id: item.id, output_index, summary_index: 0 };
        ev('response.reasoning_summary_part.added', { ...common, part: { type: 'summary_text', text: '' } });
        ev('response.reasoning_summary_text.delta', { ...common, delta: reply.reasoning });
        ev('response.reasoning_summary_text.done', { ...common, text: reply.reasoning });
        ev('response.reasoning_summary_part.done', { ...common, part: { type: 'summary_text', text: reply.reasoning } });
      });
    }
    if (reply.text) {
      const item = { id: id('msg'), type: 'message', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: reply.text, annotations: [] }] };
      emit(item, (output_index) => {
        const common = { item_id: item.id, output_index, content_index: 0 };
        ev('response.content_part.added', { ...common, part: { type: 'output_text', text: '', annotations: [] } });
        ev('response.output_text.delta', { ...common, delta: reply.text });
        ev('response.output_text.done', { ...common, text: reply.text });
        ev('response.content_part.done', { ...common, part: { type: 'output_text', text: reply.text, annotations: [] } });
      });
    }
    if (reply.call) {
      const callId = id('call');
      if (reply.call.custom) {
        emit({ id: id('ctc'), type: 'custom_tool_call', status: 'completed', call_id: callId, name: reply.call.name, input: reply.call.input });
      } else {
        const args = JSON.stringify(reply.call.args);
        const item = { id: id('fc'), type: 'function_call', status: 'completed', call_id: callId, name: reply.call.name, ...(reply.call.namespace ? { namespace: reply.call.namespace } : {}), arguments: args };
        emit(item, (output_index) => {
          ev('response.function_call_arguments.delta', { item_id: item.id, output_index, delta: args });
          ev('response.function_call_arguments.done', { item_id: item.id, output_index, arguments: args });
        });
      }
    }
    const usage = {
      input_tokens: u.input,
      input_tokens_details: { cached_tokens: u.cache_read, cache_write_tokens: u.cache_write },
      output_tokens: u.output,
      output_tokens_details: { reasoning_tokens: reply.reasoning ? u.reasoning : 0 },
      total_tokens: u.input + u.output,
    };
    ev('response.completed', { response: { ...base, status: 'completed', output, usage } });
    res.end();
  },

  chat(res, reply, u, req) {
    const chatId = id('chatcmpl');
    const created = Math.floor(Date.now() / 1000);
    const usage = {
      prompt_tokens: u.input,
      completion_tokens: u.output,
      total_tokens: u.input + u.output,
      prompt_tokens_details: { cached_tokens: u.cache_read },
      completion_tokens_details: { reasoning_tokens: reply.reasoning ? u.reasoning : 0 },
    };
    const finish = reply.call ? 'tool_calls' : 'stop';
    const call = reply.call ? { id: id('call'), type: 'function', function: { name: reply.call.name, arguments: JSON.stringify(reply.call.args) } } : null;
    if (!req.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      const message = { role: 'assistant', content: reply.text ?? null, ...(reply.reasoning ? { reasoning_content: reply.reasoning } : {}), ...(call ? { tool_calls: [call] } : {}) };
      res.end(JSON.stringify({ id: chatId, object: 'chat.completion', created, model: req.model, choices: [{ index: 0, message, finish_reason: finish }], usage }));
      return;
    }
    const chunk = (delta, finish_reason = null) => sse(res, null, { id: chatId, object: 'chat.completion.chunk', created, model: req.model, choices: [{ index: 0, delta, finish_reason }] });
    startSse(res);
    chunk({ role: 'assistant', content: '' });
    if (reply.reasoning) chunk({ reasoning_content: reply.reasoning });
    if (reply.text) chunk({ content: reply.text });
    if (call) chunk({ tool_calls: [{ index: 0, ...call }] });
    chunk({}, finish);
    sse(res, null, { id: chatId, object: 'chat.completion.chunk', created, model: req.model, choices: [], usage });
    sse(res, null, '[DONE]');
    res.end();
  },

  gemini(res, reply, u, req) {
    const parts = [];
    if (reply.reasoning) parts.push({ text: reply.reasoning, thought: true });
    if (reply.text) parts.push({ text: reply.text });
    if (reply.call) parts.push({ functionCall: { name: reply.call.name, args: reply.call.args }, thoughtSignature: 'c2tpcA==' });
    const usageMetadata = {
      promptTokenCount: u.input,
      candidatesTokenCount: u.output,
      cachedContentTokenCount: u.cache_read,
      thoughtsTokenCount: reply.reasoning ? u.reasoning : 0,
      totalTokenCount: u.input + u.output + (reply.reasoning ? u.reasoning : 0),
    };
    const responseId = id('gr');
    const body = (p, finish) => ({ candidates: [{ content: { role: 'model', parts: p }, ...(finish ? { finishReason: 'STOP' } : {}), index: 0 }], ...(finish ? { usageMetadata } : {}), modelVersion: req.model, responseId });
    if (!req.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body(parts, true)));
      return;
    }
    startSse(res);
    parts.forEach((p, i) => sse(res, null, body([p], i === parts.length - 1)));
    if (parts.length === 0) sse(res, null, body([{ text: '' }], true));
    res.end();
  },
};

function fail(res, api, status) {
  res.writeHead(status, { 'content-type': 'application/json' });
  const message = 'The scripted server fails this reply on purpose.';
  if (api === 'anthropic') res.end(JSON.stringify({ type: 'error', error: { type: 'api_error', message } }));
  else if (api === 'gemini') res.end(JSON.stringify({ error: { code: status, message, status: 'INTERNAL' } }));
  else res.end(JSON.stringify({ error: { message, type: 'server_error', code: 'internal_error' } }));
}

// ---------------------------------------------------------------------------------------------

function route(method, url) {
  const p = url.pathname;
  if (method === 'POST' && /\/messages\/count_tokens$/.test(p)) return { api: 'anthropic', countTokens: true };
  if (method === 'POST' && /\/messages$/.test(p)) return { api: 'anthropic' };
  if (method === 'POST' && /\/responses$/.test(p)) return { api: 'responses' };
  if (method === 'POST' && /\/chat\/completions$/.test(p)) return { api: 'chat' };
  const g = p.match(/\/models\/([^/:]+):(streamGenerateContent|generateContent|countTokens)$/);
  if (method === 'POST' && g) return { api: 'gemini', model: g[1], method: g[2] };
  return null;
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    requestCount += 1;
    if (requestDir) {
      fs.writeFileSync(path.join(requestDir, `${String(requestCount).padStart(4, '0')}-${run.replace(/[^a-zA-Z0-9_-]/g, '_')}.json`), JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: raw.length < 400000 ? raw : raw.slice(0, 400000) }, null, 1));
    }
    if (url.pathname === '/_ctl/run') {
      run = url.searchParams.get('name') ?? 'none';
      res.end('ok\n');
      return;
    }
    const r = route(req.method, url);
    if (!r) {
      log({ unrouted: `${req.method} ${url.pathname}` });
      if (req.method === 'GET' && /\/models\/?$/.test(url.pathname)) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'recorder-model', object: 'model', owned_by: 'recorder' }], models: [] }));
        return;
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"not found"}}');
      return;
    }
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      res.writeHead(400);
      res.end('bad json');
      return;
    }
    if (r.countTokens) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 1234 }));
      return;
    }
    if (r.api === 'gemini' && r.method === 'countTokens') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ totalTokens: 1234 }));
      return;
    }
    const parsed = apis[r.api].read(body, r.model, r.method === 'streamGenerateContent');
    const reply = decide(r.api, parsed, raw);
    const entry = { api: r.api, kind: reply.kind, scenario: parsed.scenario, step: parsed.step, label: reply.label ?? null, model: parsed.model };
    if (reply.fail) {
      log({ ...entry, status: reply.fail });
      fail(res, r.api, reply.fail);
      return;
    }
    replyCount += 1;
    const u = usageFor(replyCount);
    const sent = { input: u.input, output: u.output, cache_read: u.cache_read, cache_write: r.api === 'anthropic' || r.api === 'responses' ? u.cache_write : 0, reasoning: reply.reasoning && r.api !== 'anthropic' ? u.reasoning : 0 };
    log({ ...entry, status: 200, reply: replyCount, usage: sent, call: reply.call?.name ?? null });
    writers[r.api](res, reply, u, parsed);
  });
});

server.listen(Number(args.port ?? 0), '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
