// The shipped program in helper-only mode between a Responses client and a
// relay that speaks only Chat Completions, in the answer shapes real relays
// send: an error next to an empty choices list, a stream cut off mid-answer,
// a token limit; and in the request direction, a namespaced tool whose name
// Chat relays refuse, and assistant text between a call and its result.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startHelper, stopAndRemove, until } from './lib/program.mjs';

let home, program, port, relay;
let answer = () => '';
const seen = [];

const chunk = (choices, extra = {}) =>
  `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', model: 'chat-fake', choices, ...extra })}\n\n`;
const delta = (d, finish = null) => chunk([{ index: 0, delta: d, finish_reason: finish }]);

before(async () => {
  relay = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const parsed = JSON.parse(body);
      seen.push(parsed);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      // Written as it is, cut or not: the relay closes when it has said it.
      res.end(answer(parsed));
    });
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${relay.address().port}/v1`;
  home = mkdtempSync(path.join(tmpdir(), 'vv-chat-shapes-'));
  mkdirSync(path.join(home, '.veroriroveruz'), { recursive: true });
  writeFileSync(path.join(home, '.veroriroveruz', 'settings.json'), JSON.stringify({
    relayProfiles: [{ id: 'chat', name: 'Chat Fake', upstreamBaseUrl: url, apiKey: 'sk-chat-relay-1234', protocol: 'chatCompletions', relayMode: 'pureApi' }],
    activeRelayId: 'chat', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'chat' },
  }));
  program = await startHelper(home);
  port = program.port;
});

after(async () => {
  try {
    await stopAndRemove(home, program);
  } finally {
    await new Promise((r) => relay.close(r));
  }
});

// The helper's outcome events of relayed streams, oldest first.
function streamEvents() {
  let log = '';
  try { log = readFileSync(path.join(home, '.veroriroveruz', 'vandrel-vivaze.log'), 'utf8'); } catch {}
  return log.split('\n').filter((l) => / helper\.protocol_proxy_stream/.test(l));
}

// The Responses events the client receives, in order.
async function respond(request) {
  const res = await fetch(`http://127.0.0.1:${port}/v1/responses`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'chat-fake', stream: true, ...request }),
  });
  assert.equal(res.status, 200);
  const text = await res.text();
  return text.split('\n\n').filter((f) => f.includes('data: ')).map((f) => {
    const data = JSON.parse(f.slice(f.indexOf('data: ') + 6));
    return { name: data.type, data };
  });
}

test('relay answer shapes end in the event clients act on, with what was streamed', async () => {
  const rows = [
    {
      what: 'an error next to an empty choices list',
      bytes: delta({ role: 'assistant', content: 'par' }) + chunk([], { error: { message: 'quota exceeded', code: 'insufficient_quota' } }),
      event: 'response.failed', status: 'failed', text: 'par', error: { code: 'insufficient_quota', message: 'quota exceeded' },
      outcome: 'upstream_error',
    },
    {
      what: 'a stream cut off mid-answer',
      bytes: delta({ role: 'assistant', content: 'half an ans' }),
      event: 'response.failed', status: 'failed', text: 'half an ans', error: { code: 'stream_interrupted' },
      outcome: 'upstream_error',
    },
    {
      what: 'the token limit',
      bytes: delta({ role: 'assistant', content: 'long' }) + delta({}, 'length') + 'data: [DONE]\n\n',
      // Ended by the model's limit, not cut off: logged as a stream that went well.
      event: 'response.incomplete', status: 'incomplete', text: 'long', error: null, outcome: null,
    },
  ];
  for (const row of rows) {
    answer = () => row.bytes;
    const logged = streamEvents().length;
    const events = await respond({ input: 'hi' });
    const last = events.at(-1);
    assert.equal(last.name, row.event, row.what);
    assert.equal(last.data.response.status, row.status, row.what);
    // The final object holds the text that was already streamed.
    const message = last.data.response.output.find((o) => o.type === 'message');
    assert.equal(message?.content?.[0]?.text, row.text, `${row.what}: ${JSON.stringify(last.data.response.output)}`);
    if (row.error) {
      for (const [k, v] of Object.entries(row.error)) assert.equal(last.data.response.error?.[k], v, row.what);
    }
    // One event name whatever the end; how it ended is a field.
    await until(`the outcome event of ${row.what}`, () => streamEvents().length > logged);
    const line = streamEvents().at(-1);
    assert.match(line, /helper\.protocol_proxy_stream_ok /, line);
    assert.equal(/ outcome=(\S+)/.exec(line)?.[1] ?? null, row.outcome, `${row.what}: ${line}`);
  }
});

test('a namespaced tool reaches the relay under a name it accepts and comes back under its own', async () => {
  answer = (req) => delta({ role: 'assistant', tool_calls: [{ index: 0, id: 'k1', type: 'function', function: { name: req.tools[0].function.name, arguments: '{"q":"x"}' } }] }, 'tool_calls') + 'data: [DONE]\n\n';
  const events = await respond({
    input: 'look it up',
    tools: [{ type: 'namespace', name: 'mcp__docs', description: 'docs', tools: [{ type: 'function', name: 'search.query', parameters: { type: 'object', properties: {} } }] }],
  });
  const sent = seen.at(-1).tools.map((t) => t.function.name);
  assert.equal(sent.length, 1);
  assert.match(sent[0], /^[A-Za-z0-9_-]{1,64}$/);
  const last = events.at(-1);
  assert.equal(last.name, 'response.completed');
  const call = last.data.response.output.find((o) => o.type === 'function_call');
  assert.equal(call.name, 'search.query', JSON.stringify(call));
  assert.equal(call.namespace, 'mcp__docs');
  assert.equal(call.arguments, '{"q":"x"}');
});

test('assistant text between a call and its result does not split them', async () => {
  answer = () => delta({ role: 'assistant', content: 'ok' }, 'stop') + 'data: [DONE]\n\n';
  await respond({
    input: [
      { type: 'message', role: 'user', content: 'go' },
      { type: 'function_call', call_id: 'c1', name: 'exec_command', arguments: '{}' },
      { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'Running it.' }] },
      { type: 'function_call_output', call_id: 'c1', output: 'done' },
    ],
    tools: [{ type: 'function', name: 'exec_command', parameters: { type: 'object', properties: {} } }],
  });
  const messages = seen.at(-1).messages.filter((m) => m.role !== 'system');
  const calling = messages.findIndex((m) => m.tool_calls?.some((c) => c.id === 'c1'));
  assert.ok(calling >= 0, JSON.stringify(messages));
  assert.equal(messages[calling].content, 'Running it.');
  assert.deepEqual(messages[calling + 1], { role: 'tool', tool_call_id: 'c1', content: 'done' });
});
