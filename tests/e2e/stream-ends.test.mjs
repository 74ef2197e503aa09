// How streams end, through the program in helper-only mode, on its four model
// routes: Responses passed through, Responses translated for a Chat relay,
// Chat Completions passed through, and Claude Messages. A relay that breaks
// off mid-answer (a reset between events or inside one, a clean end or a FIN
// before the terminal event) reaches the client's SDK as an error; a client that leaves
// (an aborted SDK call, the Codex CLI's idle time-out) ends the relay's
// connection; a translated stream that is over ends for the client even when
// the relay holds its connection open; a whole answer to a stream request and
// a stream to a request for a whole answer reach the client in the form it
// asked for. Every wait is on an event: the relay records when each of its
// connections closes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

import { runCodexTurn, startStreamEndRelay, useRelayProfile } from './fakes/stream-end-relay.mjs';
import { writeClaudeSetup, routedId } from './fakes/claude-setup.mjs';
import { startHelper, stopAndRemove, until } from './lib/program.mjs';

const BEHAVIOURS = ['cut', 'cut-inside', 'no-end', 'fin-early', 'stall', 'keepalive', 'done-hang', 'whole', 'events', 'fine'];
// The relay's ways of breaking off: a reset between events, a reset inside
// one, a chunked answer that ends cleanly without its terminal event, and a
// close-delimited one whose relay closes its side before it.
const BREAKS = ['cut', 'cut-inside', 'no-end', 'fin-early'];

let home;
let relay;
let helper;
let port;

function useRelay(protocol) {
  useRelayProfile(home, relay.url, protocol);
}

function openai() {
  return new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'placeholder', maxRetries: 0 });
}

function anthropic() {
  return new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: 'placeholder', maxRetries: 0 });
}

// The four routes: how each streams a request with the given model, how its
// SDK shows a broken stream, and the protocol of the relay profile it needs.
// A Responses stream's failure is its final response, failed with the cause;
// the Chat and Messages SDKs raise theirs.
async function failedResponse(call) {
  const final = await call;
  assert.equal(final.status, 'failed');
  // The translation names a transport break "stream_error".
  assert.match(final.error.code, /^stream_(interrupted|error)$/);
  return final;
}
const ROUTES = [
  {
    name: 'Responses passed through',
    protocol: 'responses',
    stream: (model, signal) => openai().responses.stream({ model, input: 'hi' }, { signal }).finalResponse(),
    broken: failedResponse,
  },
  {
    name: 'Responses translated for a Chat relay',
    protocol: 'chatCompletions',
    stream: (model, signal) => openai().responses.stream({ model, input: 'hi' }, { signal }).finalResponse(),
    broken: failedResponse,
  },
  {
    name: 'Chat Completions passed through',
    protocol: 'chatCompletions',
    stream: async (model, signal) => {
      const s = await openai().chat.completions.create(
        { model, stream: true, messages: [{ role: 'user', content: 'hi' }] }, { signal });
      let text = '';
      for await (const c of s) text += c.choices[0]?.delta?.content ?? '';
      return text;
    },
    broken: (call) => assert.rejects(call, /stream_interrupted|上游流在结束前中断/),
  },
  {
    name: 'Claude Messages',
    protocol: 'responses',
    // The SDK's own event loop over `messages.create({ stream: true })`.
    stream: async (model, signal) => {
      const s = await anthropic().messages.create(
        { model: routedId(model), max_tokens: 64, stream: true, messages: [{ role: 'user', content: 'hi' }] }, { signal });
      let text = '';
      for await (const e of s) if (e.type === 'content_block_delta') text += e.delta.text;
      return text;
    },
    // The route's own failure event, which the SDK raises as an API error.
    broken: (call) => assert.rejects(call, /上游流在结束前中断/),
  },
];

// The relay's record of the request this call made.
function requestAfter(count) {
  return until('the request at the relay', () => relay.requests.length > count).then(() => relay.requests[count]);
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-stream-ends-'));
  relay = await startStreamEndRelay();
  useRelay('responses');
  helper = await startHelper(home, {
    prepare: (p) => writeClaudeSetup(home, {
      relayUrl: `${relay.url}/v1/`,
      relayKey: 'sk-stream-end-relay-claude',
      helperUrl: `http://127.0.0.1:${p}`,
      models: BEHAVIOURS.map((id) => ({ id, displayName: id, contextWindow: 200000 })),
      model: 'fine',
    }),
  });
  port = helper.port;
});

after(async () => {
  try {
    await stopAndRemove(home, helper);
  } finally {
    await relay?.close();
  }
});

for (const route of ROUTES) {
  for (const behaviour of BREAKS) {
    test(`${route.name}: a relay that breaks off mid-answer (${behaviour}) is an error for the SDK`, { timeout: 30000 }, async () => {
      useRelay(route.protocol);
      await route.broken(route.stream(behaviour));
    });
  }

  test(`${route.name}: a complete stream is no error`, { timeout: 30000 }, async () => {
    useRelay(route.protocol);
    await route.stream('fine');
  });

  for (const behaviour of ['stall', 'keepalive']) {
    test(`${route.name}: a client that leaves a relay that ${behaviour === 'stall' ? 'stalls' : 'only keeps alive'} ends the relay's connection`,
      { timeout: 30000 }, async () => {
        useRelay(route.protocol);
        const count = relay.requests.length;
        const abort = new AbortController();
        const call = route.stream(behaviour, abort.signal);
        const seen = await requestAfter(count);
        abort.abort();
        // An SDK may end an aborted stream quietly or raise the abort: either way the client is gone.
        await call.catch(() => {});
        await seen.closed;
      });
  }
}

test('a translated stream that has ended ends for the client while the relay holds its connection', { timeout: 30000 }, async () => {
  useRelay('chatCompletions');
  const count = relay.requests.length;
  const final = await openai().responses.stream({ model: 'done-hang', input: 'hi' }).finalResponse();
  assert.equal(final.status, 'completed');
  assert.equal(final.output[0].content[0].text, 'Hello there');
  await relay.requests[count].closed;
});

test('a Responses relay that answers a stream request with one JSON answer', { timeout: 30000 }, async () => {
  useRelay('responses');
  // A client that prints the deltas shows the text, in the order a stream has it.
  const stream = openai().responses.stream({ model: 'whole', input: 'hi' });
  const seen = [];
  let deltas = '';
  for await (const event of stream) {
    seen.push(event.type);
    if (event.type === 'response.output_text.delta') deltas += event.delta;
  }
  assert.equal(deltas, 'Hello there');
  assert.deepEqual(seen.filter((t) => t.startsWith('response.content_part') || t.startsWith('response.output_text')),
    ['response.content_part.added', 'response.output_text.delta', 'response.output_text.done', 'response.content_part.done']);
  const final = await stream.finalResponse();
  assert.equal(final.status, 'completed');
  assert.equal(final.output[0].content[0].text, 'Hello there');
  const failed = await openai().responses.stream({ model: 'whole', input: 'error' }).finalResponse();
  assert.equal(failed.status, 'failed');
  assert.equal(failed.error.message, 'Invalid token (request id: 2025abc)');
});

test('a relay that answers a request for a whole answer with an event stream', { timeout: 30000 }, async () => {
  useRelay('responses');
  const passed = await openai().responses.create({ model: 'events', input: 'hi' });
  assert.equal(passed.output_text, 'Hello there');
  useRelay('chatCompletions');
  const translated = await openai().responses.create({ model: 'events', input: 'hi' });
  assert.equal(translated.output_text, 'Hello there');
  const chat = await openai().chat.completions.create({ model: 'events', messages: [{ role: 'user', content: 'hi' }] });
  assert.equal(chat.choices[0].message.content, 'Hello there');
});

test('the Codex CLI\'s idle time-out against a stalled relay ends the relay\'s connection', { timeout: 120000 }, async () => {
  useRelay('responses');
  const count = relay.requests.length;
  const { code, out } = await runCodexTurn(home, port, 'stall', ['stream_idle_timeout_ms = 1000']);
  assert.notEqual(code, 0, `codex should give up on the stalled stream:\n${out}`);
  const seen = relay.requests.slice(count).filter((r) => r.url.startsWith('/v1/responses'));
  assert.ok(seen.length >= 1, `the relay saw Codex's request:\n${out}`);
  for (const r of seen) await r.closed;
});
