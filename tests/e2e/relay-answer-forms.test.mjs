// Relay answers the clients cannot take as they come, through the program in
// helper-only mode on its three proxy routes (Responses passed through,
// Responses translated for a Chat relay, Chat Completions passed through):
// the relay's retry advice reaches the SDK with its error, a whole answer
// behind a byte-order mark is read, and a redirect or a body in a coding the
// helper never offered is a 502 that says so, never an empty answer or a
// bare 3xx. What an answer is, is told by its first bytes: a correct event
// stream under a wrong label (or none) reaches the SDKs and the Codex CLI whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';

import { runCodexTurn, startStreamEndRelay, useRelayProfile } from './fakes/stream-end-relay.mjs';
import { startHelper, stopAndRemove } from './lib/program.mjs';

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

const ROUTES = [
  { name: 'Responses passed through', protocol: 'responses', path: '/v1/responses', body: (model, stream) => ({ model, input: 'hi', stream }) },
  { name: 'Responses translated', protocol: 'chatCompletions', path: '/v1/responses', body: (model, stream) => ({ model, input: 'hi', stream }) },
  {
    name: 'Chat Completions passed through', protocol: 'chatCompletions', path: '/v1/chat/completions',
    body: (model, stream) => ({ model, stream, messages: [{ role: 'user', content: 'hi' }] }),
  },
];

function post(route, model, stream) {
  return fetch(`http://127.0.0.1:${port}${route.path}`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(route.body(model, stream)),
  });
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-answer-forms-'));
  relay = await startStreamEndRelay();
  useRelay('responses');
  helper = await startHelper(home);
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
  test(`${route.name}: the relay's retry advice comes with its error`, async () => {
    useRelay(route.protocol);
    const res = await post(route, 'limited', false);
    assert.equal(res.status, 429);
    assert.equal(res.headers.get('retry-after'), '7');
    assert.equal(res.headers.get('retry-after-ms'), '7000');
    assert.match(await res.text(), /slow down/);
  });

  for (const [model, said] of [['coded', /上游回答使用了未协商的编码：compress/], ['moved', /重定向 307.*relay\.invalid/]]) {
    for (const stream of [true, false]) {
      test(`${route.name}: ${model}, ${stream ? 'streamed' : 'whole'}, is a 502 that says why`, async () => {
        useRelay(route.protocol);
        const res = await post(route, model, stream);
        assert.equal(res.status, 502);
        assert.match((await res.json()).error.message, said);
      });
    }
  }
}

test('a whole answer behind a byte-order mark is read on every route', async () => {
  useRelay('responses');
  assert.equal((await openai().responses.create({ model: 'bom', input: 'hi' })).output_text, 'Hello there');
  useRelay('chatCompletions');
  assert.equal((await openai().responses.create({ model: 'bom', input: 'hi' })).output_text, 'Hello there');
  const chat = await openai().chat.completions.create({ model: 'bom', messages: [{ role: 'user', content: 'hi' }] });
  assert.equal(chat.choices[0].message.content, 'Hello there');
});

async function chatStreamText(model) {
  const s = await openai().chat.completions.create({ model, stream: true, messages: [{ role: 'user', content: 'hi' }] });
  let text = '';
  for await (const c of s) text += c.choices[0]?.delta?.content ?? '';
  return text;
}

for (const label of ['label-json', 'label-text', 'label-none']) {
  test(`a correct event stream under ${label} reaches every route's SDK as the relay meant it`, { timeout: 240000 }, async () => {
    for (const protocol of ['responses', 'chatCompletions']) {
      useRelay(protocol);
      const final = await openai().responses.stream({ model: label, input: 'hi' }).finalResponse();
      assert.equal(final.status, 'completed', protocol);
      assert.equal(final.output_text, 'Hello there', protocol);
      assert.equal((await openai().responses.create({ model: label, input: 'hi' })).output_text, 'Hello there', protocol);
    }
    assert.equal(await chatStreamText(label), 'Hello there');
    const chat = await openai().chat.completions.create({ model: label, messages: [{ role: 'user', content: 'hi' }] });
    assert.equal(chat.choices[0].message.content, 'Hello there');
  });
}

test('the Codex CLI completes its turn against a relay that labels its stream application/json', { timeout: 120000 }, async () => {
  useRelay('responses');
  const { code, out } = await runCodexTurn(home, port, 'label-json');
  assert.equal(code, 0, `codex should complete its turn:\n${out}`);
  assert.match(out, /Hello there/);
});
