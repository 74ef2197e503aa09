// The npm `openai` package through the helper's protocol proxy, against one
// loopback relay that speaks Responses and one that speaks only Chat
// Completions. The SDK's own stream parser and accumulator must take every
// event the helper sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';

import { startResponsesRelay } from './fakes/proxy-responses-relay.mjs';
import { startChatRelay } from './fakes/proxy-chat-relay.mjs';
import { startTool, stopAndRemove } from './lib/program.mjs';

let home;
let helper;
let port;
let responsesRelay;
let chatRelay;

function settingsPath() {
  return path.join(home, '.veroriroveruz', 'settings.json');
}

// Points the active relay at one of the fakes; the helper reads the file per request.
function useRelay(kind) {
  const url = kind === 'chat' ? chatRelay.url : responsesRelay.url;
  const profile = {
    id: kind,
    name: kind === 'chat' ? 'Chat Fake' : 'Responses Fake',
    upstreamBaseUrl: url,
    apiKey: `sk-${kind}-relay`,
    protocol: kind === 'chat' ? 'chatCompletions' : 'responses',
    relayMode: 'pureApi',
    configContents: `model_provider = "${kind}"\n[model_providers.${kind}]\nbase_url = "${url}"\n`,
  };
  mkdirSync(path.dirname(settingsPath()), { recursive: true });
  writeFileSync(settingsPath(), JSON.stringify({
    relayProfiles: [profile],
    activeRelayId: kind,
    relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: kind },
  }, null, 2));
}

function client() {
  return new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'placeholder-not-a-relay-key', maxRetries: 0 });
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-proxy-e2e-'));
  responsesRelay = await startResponsesRelay();
  chatRelay = await startChatRelay();
  useRelay('responses');
  helper = await startTool(home, 'vvtool_proxy_serve', ['--port', '0']);
  port = helper.port;
});

after(async () => {
  try {
    await stopAndRemove(home, helper);
  } finally {
    await responsesRelay?.close();
    await chatRelay?.close();
  }
});

test('models list of the active relay', async () => {
  useRelay('responses');
  const page = await client().models.list();
  assert.deepEqual(page.data.map((m) => m.id), ['gpt-fake']);
  const seen = responsesRelay.requests.at(-1);
  assert.equal(seen.url, '/v1/models');
  assert.equal(seen.headers.authorization, 'Bearer sk-responses-relay');
});

test('Responses relay: a stream passes through and the SDK accumulates it', async () => {
  useRelay('responses');
  const stream = client().responses.stream({ model: 'gpt-fake', input: 'hi' });
  const types = [];
  let text = '';
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'response.output_text.delta') text += event.delta;
  }
  const final = await stream.finalResponse();
  assert.equal(types[0], 'response.created');
  assert.equal(types.at(-1), 'response.completed');
  assert.equal(text, 'Hello from the Responses relay');
  assert.equal(final.output[0].content[0].text, 'Hello from the Responses relay');
  assert.equal(final.usage.total_tokens, 18);
  const seen = responsesRelay.requests.at(-1);
  assert.equal(seen.headers.authorization, 'Bearer sk-responses-relay');
  assert.equal(seen.headers.accept, 'text/event-stream');
  assert.equal(JSON.parse(seen.body).stream, true);
});

test('Responses relay: a whole answer comes back byte for byte', async () => {
  useRelay('responses');
  const res = await client().responses.create({ model: 'gpt-fake', input: 'hi' });
  assert.equal(res.id, 'resp_fake_1');
  assert.equal(res.output_text, 'Hello from the Responses relay');
});

test('Chat relay: a converted stream satisfies the SDK event for event', async () => {
  useRelay('chat');
  const stream = client().responses.stream({ model: 'chat-fake', input: 'hi', instructions: 'Be brief.' });
  const types = [];
  let text = '';
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'response.output_text.delta') text += event.delta;
  }
  const final = await stream.finalResponse();
  assert.deepEqual(types.slice(0, 3), ['response.created', 'response.output_item.added', 'response.content_part.added']);
  assert.equal(types.at(-1), 'response.completed');
  assert.equal(text, 'Hello from the Chat relay');
  assert.equal(final.output[0].content[0].text, 'Hello from the Chat relay');
  assert.equal(final.status, 'completed');
  assert.equal(final.usage.input_tokens, 21);
  assert.equal(final.usage.input_tokens_details.cached_tokens, 4);
  assert.match(final.id, /^resp_compat/);
  const sent = JSON.parse(chatRelay.requests.at(-1).body);
  assert.deepEqual(sent.messages, [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'hi' }]);
  assert.deepEqual(sent.stream_options, { include_usage: true });
  assert.equal(chatRelay.requests.at(-1).headers.authorization, 'Bearer sk-chat-relay');
});

test('Chat relay: a whole answer is converted into a Responses object', async () => {
  useRelay('chat');
  const res = await client().responses.create({ model: 'chat-fake', input: 'hi' });
  assert.equal(res.object, 'response');
  assert.equal(res.output_text, 'Hello from the Chat relay');
  assert.equal(res.usage.total_tokens, 30);
});

const weatherTool = {
  type: 'function',
  name: 'get_weather',
  description: 'Weather of a city',
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

for (const kind of ['responses', 'chat']) {
  test(`${kind} relay: a tool call round trip, streamed`, async () => {
    useRelay(kind);
    const openai = client();
    const first = openai.responses.stream({ model: 'm', input: 'weather in Paris?', tools: [weatherTool] });
    const argDeltas = [];
    for await (const event of first) {
      if (event.type === 'response.function_call_arguments.delta') argDeltas.push(event.delta);
    }
    const firstFinal = await first.finalResponse();
    const call = firstFinal.output.find((o) => o.type === 'function_call');
    assert.ok(call, 'a function call');
    assert.equal(call.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });
    assert.equal(argDeltas.join(''), call.arguments);
    const second = await openai.responses.create({
      model: 'm',
      tools: [weatherTool],
      input: [
        { role: 'user', content: 'weather in Paris?' },
        { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
        { type: 'function_call_output', call_id: call.call_id, output: 'sunny, 21 C' },
      ],
    });
    assert.match(second.output_text, /sunny, 21 C/);
    if (kind === 'chat') {
      const sent = JSON.parse(chatRelay.requests.at(-1).body);
      assert.equal(sent.messages[1].tool_calls[0].id, call.call_id);
      assert.deepEqual(sent.messages[2], { role: 'tool', tool_call_id: call.call_id, content: 'sunny, 21 C' });
    }
  });
}

test('an unreachable relay gives a 502 that names the provider', async () => {
  const profile = {
    id: 'gone', name: 'Gone Relay', upstreamBaseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-gone', protocol: 'responses', relayMode: 'pureApi',
    configContents: 'model_provider = "gone"\n[model_providers.gone]\nbase_url = "http://127.0.0.1:9/v1"\n',
  };
  writeFileSync(settingsPath(), JSON.stringify({ relayProfiles: [profile], activeRelayId: 'gone', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'gone' } }));
  await assert.rejects(client().responses.create({ model: 'm', input: 'hi' }), (err) => {
    assert.equal(err.status, 502);
    assert.match(err.message, /供应商「Gone Relay」请求上游失败/);
    return true;
  });
  // The helper records the failure after the 502 is written: wait for it.
  const file = path.join(home, '.veroriroveruz', 'helper-last-error.json');
  let failure;
  for (let i = 0; i < 100 && !failure; ++i) {
    try { failure = JSON.parse(readFileSync(file, 'utf8')); } catch { await new Promise((r) => setTimeout(r, 20)); }
  }
  assert.ok(failure, 'the failure is recorded');
  assert.equal(failure.kind, 'upstreamUnreachable');
  assert.equal(failure.status, '502 Bad Gateway');
});

test('aggregate failover: a refused first member, the second serves', async () => {
  const member = (id, url) => ({
    id, name: `Member ${id}`, upstreamBaseUrl: url, apiKey: `sk-${id}`, protocol: 'responses', relayMode: 'pureApi',
    configContents: `model_provider = "${id}"\n[model_providers.${id}]\nbase_url = "${url}"\n`,
  });
  const before = responsesRelay.requests.length;
  writeFileSync(settingsPath(), JSON.stringify({
    relayProfiles: [
      { id: 'pool', name: 'Pool', relayMode: 'aggregate' },
      member('a', 'http://127.0.0.1:9/v1'),
      member('b', responsesRelay.url),
    ],
    aggregateRelayProfiles: [{ id: 'pool', name: 'Pool', strategy: 'failover', members: [{ relayId: 'a', weight: 1 }, { relayId: 'b', weight: 1 }] }],
    activeRelayId: 'pool',
    relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: 'pool' },
  }));
  const stream = client().responses.stream({ model: 'gpt-fake', input: 'hi' });
  let text = '';
  for await (const event of stream) if (event.type === 'response.output_text.delta') text += event.delta;
  assert.equal(text, 'Hello from the Responses relay');
  assert.equal(responsesRelay.requests.length, before + 1);
  assert.equal(responsesRelay.requests.at(-1).headers.authorization, 'Bearer sk-b');
  const log = readFileSync(path.join(home, '.veroriroveruz', 'vandrel-vivaze.log'), 'utf8');
  const failed = log.split('\n').find((l) => l.includes('protocol_proxy.upstream_request_failed') && l.includes('relayId=a'));
  assert.ok(failed, 'the failed send is logged');
  assert.match(failed, /willFailover=true/);
  assert.match(failed, /attempt=1/);
  assert.match(failed, /candidateCount=2/);
  // A 2xx answer clears the last helper failure.
  assert.throws(() => readFileSync(path.join(home, '.veroriroveruz', 'helper-last-error.json')));
});
