// Relays that compress their answers, through the program in helper-only mode:
// the helper asks for the codings it can read, decodes what comes and hands
// the real clients (the openai SDK on the Responses route, Responses and Chat
// relays; the Anthropic SDK on the Claude route) plain bodies under heads that
// name no coding. One loopback relay serves all three protocols and gzips
// every answer, flushing after each event so the stream stays a stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

import { startHelper, stopAndRemove } from './lib/program.mjs';
import { responseFrames } from './fakes/proxy-responses-relay.mjs';
import { streamEvents } from './fakes/claude-messages-relay.mjs';
import { writeClaudeSetup, routedId } from './fakes/claude-setup.mjs';

const RELAY_KEY = 'sk-gzip-relay-0123456789';

function chatChunks(text) {
  const base = { id: 'chatcmpl-gz', object: 'chat.completion.chunk', created: 1700000000, model: 'gpt-fake' };
  const chunks = [{ ...base, choices: [{ index: 0, delta: { role: 'assistant', content: '' }, finish_reason: null }] }];
  for (const piece of text.match(/.{1,5}/g)) chunks.push({ ...base, choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] });
  chunks.push({ ...base, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 } });
  return chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).concat(['data: [DONE]\n\n']);
}

// Writes the pieces through gzip, each flushed as its own part of the stream.
function gzipped(res, status, contentType, pieces) {
  res.writeHead(status, { 'content-type': contentType, 'content-encoding': 'gzip' });
  const z = zlib.createGzip();
  z.pipe(res);
  const next = (i) => {
    if (i >= pieces.length) return z.end();
    z.write(pieces[i]);
    z.flush(zlib.constants.Z_SYNC_FLUSH, () => setTimeout(() => next(i + 1), 1));
  };
  next(0);
}

async function startGzipRelay() {
  const relay = { requests: [] };
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const text = Buffer.concat(parts).toString('utf8');
      const body = text ? JSON.parse(text) : {};
      relay.requests.push({ url: req.url, headers: req.headers, body });
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/v1/responses') {
        const frames = responseFrames({ text: 'Hello through gzip' });
        if (body.stream) return gzipped(res, 200, 'text/event-stream', frames.map((e) => `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`));
        return gzipped(res, 200, 'application/json', [JSON.stringify(frames.at(-1).response)]);
      }
      if (url.pathname === '/v1/chat/completions') return gzipped(res, 200, 'text/event-stream', chatChunks('Chat through gzip'));
      if (url.pathname === '/v1/messages') {
        const turn = { blocks: [{ type: 'text', text: 'pong through gzip' }], stop: 'end_turn' };
        if (body.stream) return gzipped(res, 200, 'text/event-stream', streamEvents(body.model, turn).map(([t, e]) => `event: ${t}\ndata: ${JSON.stringify(e)}\n\n`));
        return gzipped(res, 200, 'application/json', [JSON.stringify({
          id: 'msg_gz', type: 'message', role: 'assistant', model: body.model, content: [{ type: 'text', text: 'pong through gzip' }],
          stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: 3, output_tokens: 3 },
        })]);
      }
      if (url.pathname.startsWith('/v1/model-channels')) return gzipped(res, 200, 'application/json', [JSON.stringify({ code: 0, data: { items: [] } })]);
      gzipped(res, 404, 'application/json', [JSON.stringify({ error: { message: `no route ${req.url}` } })]);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  relay.url = `http://127.0.0.1:${server.address().port}`;
  relay.close = () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); });
  return relay;
}

let home;
let relay;
let helper;
let port;

function useRelay(kind) {
  const url = `${relay.url}/v1`;
  const profile = {
    id: kind, name: `Gzip ${kind}`, upstreamBaseUrl: url, apiKey: RELAY_KEY,
    protocol: kind === 'chat' ? 'chatCompletions' : 'responses', relayMode: 'pureApi',
    configContents: `model_provider = "${kind}"\n[model_providers.${kind}]\nbase_url = "${url}"\n`,
  };
  const file = path.join(home, '.veroriroveruz', 'settings.json');
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, JSON.stringify({
    relayProfiles: [profile], activeRelayId: kind, relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: kind },
  }, null, 2));
}

function openai() {
  return new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'placeholder', maxRetries: 0 });
}

function anthropic() {
  return new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: 'client-side-key', maxRetries: 0 });
}

function lastRequestTo(pathname) {
  return [...relay.requests].reverse().find((r) => r.url.startsWith(pathname));
}

// The helper offers gzip, and only codings it can decode.
function assertOffersGzip(request) {
  const offered = (request.headers['accept-encoding'] ?? '').split(',').map((s) => s.trim());
  assert.ok(offered.includes('gzip'), `accept-encoding: ${request.headers['accept-encoding']}`);
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-encodings-e2e-'));
  relay = await startGzipRelay();
  useRelay('responses');
  helper = await startHelper(home, {
    prepare: (p) => writeClaudeSetup(home, {
      relayUrl: `${relay.url}/v1/`, relayKey: RELAY_KEY, helperUrl: `http://127.0.0.1:${p}`,
      models: [{ id: 'relay-sonnet', displayName: 'Relay Sonnet', contextWindow: 200000 }], model: 'relay-sonnet',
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

// The text and the final status of a streamed answer through the active relay.
async function streamed(kind) {
  useRelay(kind);
  const stream = openai().responses.stream({ model: 'gpt-fake', input: 'hi' });
  let text = '';
  stream.on('response.output_text.delta', (e) => { text += e.delta; });
  const final = await stream.finalResponse();
  return { text, status: final.status };
}

test('Responses relay: a gzipped stream and a gzipped whole answer reach the SDK decoded', async () => {
  assert.deepEqual(await streamed('responses'), { text: 'Hello through gzip', status: 'completed' });
  assertOffersGzip(lastRequestTo('/v1/responses'));

  const whole = await openai().responses.create({ model: 'gpt-fake', input: 'hi' });
  assert.equal(whole.output_text, 'Hello through gzip');
});

test('Chat relay: a gzipped Chat stream is decoded before it is converted', async () => {
  assert.deepEqual(await streamed('chat'), { text: 'Chat through gzip', status: 'completed' });
  assertOffersGzip(lastRequestTo('/v1/chat/completions'));
});

test('Claude route: gzipped Messages answers, streamed and whole, reach the SDK decoded', async () => {
  const stream = anthropic().messages.stream({ model: routedId('relay-sonnet'), max_tokens: 32, messages: [{ role: 'user', content: 'ping' }] });
  const final = await stream.finalMessage();
  assert.equal(final.content[0].text, 'pong through gzip');
  assertOffersGzip(lastRequestTo('/v1/messages'));

  const whole = await anthropic().messages.create({ model: routedId('relay-sonnet'), max_tokens: 32, messages: [{ role: 'user', content: 'ping' }] });
  assert.equal(whole.content[0].text, 'pong through gzip');
});
