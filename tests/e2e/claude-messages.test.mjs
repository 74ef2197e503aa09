// Claude clients through the launcher's helper (the program itself in
// helper-only mode) to a loopback Messages relay: @anthropic-ai/sdk streaming
// and whole requests, the Claude Code CLI with a tool turn, and the MCP
// endpoint through @modelcontextprotocol/sdk. The Claude setup is the one the
// manager program leaves: Claude desktop's gateway entry points at the helper,
// the runtime record names the relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import Anthropic from '@anthropic-ai/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startClaudeRelay } from './fakes/claude-messages-relay.mjs';
import { writeClaudeSetup, routedId } from './fakes/claude-setup.mjs';
import { runClient, startHelper, stopAndRemove, until } from './lib/program.mjs';

const RELAY_KEY = 'sk-relay-secret-0123456789';
const MODELS = [
  { id: 'relay-sonnet', displayName: 'Relay Sonnet', contextWindow: 200000 },
  { id: 'relay-long', displayName: 'Relay Long', contextWindow: 1000000 },
];

let home;
let relay;
let helper;
let port;
let setup;

// The SDK client; `sent`, when given, records the headers of each request it sends.
function sdk(sent) {
  const fetchRecorded = sent ? (url, init) => {
    sent.push(new Headers(init?.headers));
    return fetch(url, init);
  } : undefined;
  return new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: 'client-side-key', maxRetries: 0, fetch: fetchRecorded });
}

function logText() {
  const p = path.join(home, '.veroriroveruz', 'vandrel-vivaze.log');
  return existsSync(p) ? readFileSync(p, 'utf8') : '';
}

function lastMessagesRequest() {
  return [...relay.requests].reverse().find((r) => r.url.startsWith('/v1/messages'));
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-claude-e2e-'));
  relay = await startClaudeRelay();
  helper = await startHelper(home, {
    env: { CODEX_HOME: '' },
    prepare: (p) => {
      setup = writeClaudeSetup(home, {
        relayUrl: `${relay.url}/v1/`,
        relayKey: RELAY_KEY,
        helperUrl: `http://127.0.0.1:${p}`,
        models: MODELS,
        model: 'relay-sonnet',
      });
    },
  });
  port = helper.port;
});

after(async () => {
  await relay?.close();
  await stopAndRemove(home, helper);
});

test('SDK stream: events arrive in order, the relay gets its own model, key and a derived session', async () => {
  const session = randomUUID();
  const sent = [];
  const stream = sdk(sent).messages.stream({
    model: routedId('relay-sonnet'),
    max_tokens: 64,
    system: 'Answer briefly.',
    messages: [{ role: 'system', content: [{ type: 'text', text: 'From the client.' }] }, { role: 'user', content: 'ping' }],
    metadata: { user_id: JSON.stringify({ device_id: 'dev-1', session_id: session }) },
  });
  const seen = [];
  stream.on('streamEvent', (e) => seen.push(e.type));
  const final = await stream.finalMessage();
  assert.equal(final.content[0].text, 'pong from the fake relay');
  assert.equal(seen[0], 'message_start');
  assert.equal(seen.at(-1), 'message_stop');
  assert.ok(seen.includes('content_block_delta'));

  const got = lastMessagesRequest();
  assert.equal(got.url, '/v1/messages');
  assert.equal(got.headers.authorization, `Bearer ${RELAY_KEY}`);
  assert.equal(got.headers['x-api-key'], undefined);
  // The API version the SDK asked for reaches the relay unchanged.
  assert.equal(got.headers['anthropic-version'], sent.at(-1).get('anthropic-version'));
  assert.equal(got.body.model, 'relay-sonnet');
  assert.deepEqual(got.body.system, [{ type: 'text', text: 'Answer briefly.' }, { type: 'text', text: 'From the client.' }]);
  assert.deepEqual(got.body.messages.map((m) => m.role), ['user']);
  const user = JSON.parse(got.body.metadata.user_id);
  assert.equal(user.device_id, 'dev-1');
  assert.notEqual(user.session_id, session);
  assert.match(user.session_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});

test('SDK whole request, the long-context marker, and the beta query', async () => {
  const msg = await sdk().messages.create({
    model: routedId('relay-long', 1000000),
    max_tokens: 32,
    messages: [{ role: 'user', content: 'hello' }],
  });
  assert.equal(msg.content[0].text, 'pong from the fake relay');
  assert.equal(lastMessagesRequest().body.model, 'relay-long');

  await sdk().beta.messages.create({
    model: routedId('relay-sonnet'),
    max_tokens: 16,
    betas: ['context-management-2025-06-27'],
    messages: [{ role: 'user', content: 'hi' }],
  });
  const got = lastMessagesRequest();
  assert.equal(got.url, '/v1/messages');
  assert.equal(got.headers['anthropic-beta'], 'context-management-2025-06-27');
});

test('the route keeps its connection to the relay from one request to the next', async () => {
  const before = relay.connections;
  for (let i = 0; i < 5; i++) {
    const msg = await sdk().messages.create({
      model: routedId('relay-sonnet'), max_tokens: 16, messages: [{ role: 'user', content: 'hello' }],
    });
    assert.equal(msg.content[0].text, 'pong from the fake relay');
  }
  assert.ok(relay.connections - before <= 1, `${relay.connections - before} connections for 5 requests`);
});

test('relay errors reach the client as the route\'s own answers; the key never reaches the log', async () => {
  relay.next = {
    status: 429,
    headers: { 'retry-after': '7', 'retry-after-ms': '7000' },
    body: { type: 'error', error: { type: 'rate_limit_error', message: `slow down ${RELAY_KEY}\nsecond line` } },
  };
  // The relay's retry advice comes along: the SDK times its retries by it.
  await assert.rejects(
    sdk().messages.create({ model: routedId('relay-sonnet'), max_tokens: 8, messages: [{ role: 'user', content: 'x' }] }),
    (e) => e.status === 429 && e.error?.error?.type === 'rate_limit_error' && e.error.error.message === 'Upstream model request failed.' &&
      e.headers?.get('retry-after') === '7' && e.headers?.get('retry-after-ms') === '7000',
  );
  relay.next = { status: 404, body: { error: { type: 'not_found_error', message: 'no count' } } };
  await assert.rejects(
    sdk().messages.countTokens({ model: routedId('relay-sonnet'), messages: [{ role: 'user', content: 'x' }] }),
    (e) => e.status === 400 && e.error?.error?.message === 'Token estimation is unavailable for this route.',
  );
  await until('the error events', () => (logText().match(/claude\.runtime_route\.upstream_error/g) ?? []).length >= 2);
  const log = logText();
  assert.match(log, /\[redacted\]/);
  assert.ok(!log.includes(RELAY_KEY));
  assert.ok(!log.includes('second line'));
});

test('a request the route cannot serve gets the fixed 502; the local-only gate refuses browsers', async () => {
  await assert.rejects(
    sdk().messages.create({ model: 'relay-sonnet', max_tokens: 8, messages: [{ role: 'user', content: 'x' }] }),
    (e) => e.status === 502 && /Reopen Claude from VerorirOveruz/.test(e.error?.error?.message ?? ''),
  );
  const res = await fetch(`http://127.0.0.1:${port}/v1/messages`, {
    method: 'POST',
    headers: { origin: 'https://evil.example', 'content-type': 'application/json' },
    body: '{}',
  });
  assert.equal(res.status, 403);
});

test('a key the manager changes between requests is the one the next request sends', async () => {
  setup.write({ key: 'sk-another-key' });
  try {
    // Claude desktop still holds the helper's entry; the record names the new key and the
    // settings agree, so the request passes with the new key.
    await sdk().messages.create({ model: routedId('relay-sonnet'), max_tokens: 8, messages: [{ role: 'user', content: 'x' }] });
    assert.equal(lastMessagesRequest().headers.authorization, 'Bearer sk-another-key');
  } finally {
    setup.write();
  }
});

test('a stream stops without its last chunk once the manager changes the key', async () => {
  relay.paceMs = 20;
  relay.extraDeltas = 200;
  try {
    const stream = sdk().messages.stream({ model: routedId('relay-sonnet'), max_tokens: 64, messages: [{ role: 'user', content: 'long' }] });
    let deltas = 0;
    let changed = false;
    stream.on('streamEvent', (e) => {
      if (e.type !== 'content_block_delta') return;
      deltas += 1;
      if (deltas === 5 && !changed) {
        changed = true;
        setup.write({ key: 'sk-rotated-key' });
      }
    });
    await assert.rejects(stream.finalMessage());
    assert.ok(changed);
    assert.ok(deltas < 150, `the stream went on for ${deltas} deltas`);
  } finally {
    relay.paceMs = 0;
    relay.extraDeltas = 0;
    setup.write();
  }
});

test('Claude Code CLI runs a tool turn through the helper', async () => {
  const cli = path.resolve('node_modules/.bin/claude');
  const work = path.join(home, 'work');
  const before = relay.requests.length;
  const model = routedId('relay-sonnet');
  const run = await runClient(cli, ['-p', 'RUN_TOOL now', '--model', model, '--allowedTools', 'Bash'], {
    cwd: home,
    env: {
      ...process.env,
      HOME: home,
      ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
      ANTHROPIC_API_KEY: 'sk-ant-cli-placeholder',
      ANTHROPIC_SMALL_FAST_MODEL: model,
      ANTHROPIC_DEFAULT_HAIKU_MODEL: model,
      DISABLE_TELEMETRY: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      CLAUDE_CODE_MAX_RETRIES: '1',
    },
  });
  assert.equal(run.code, 0, `claude exited ${run.code}: ${run.err}\n${run.out}`);
  const out = run.out;
  void work;
  assert.match(out, /The command printed: hello-from-tool/);
  const mine = relay.requests.slice(before).filter((r) => r.url === '/v1/messages');
  assert.ok(mine.length >= 2, `relay saw ${mine.length} Messages requests`);
  for (const r of mine) {
    assert.equal(r.body.model, 'relay-sonnet');
    assert.equal(r.headers.authorization, `Bearer ${RELAY_KEY}`);
    assert.ok(!r.body.messages.some((m) => m.role === 'system'));
  }
  const toolTurn = mine.find((r) => JSON.stringify(r.body.messages).includes('tool_result'));
  assert.ok(toolTurn, 'the tool result came back to the relay');
  assert.match(JSON.stringify(toolTurn.body.messages), /hello-from-tool/);
});

test('MCP client lists the query tool and reads the applied catalogue and the connection', async () => {
  relay.catalog = [{ model: 'relay-sonnet', route_key: '', routed_model: 'relay-sonnet', context_window: 200000 },
    { model: 'cat-only', route_key: 'grp', routed_model: 'grp/cat-only', long_context: true, long_context_beta: 'context-1m-2025-08-07' }];
  const client = new Client({ name: 'vv-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/claude/mcp`)));
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['vandrel_query']);
    assert.equal(tools[0].annotations.readOnlyHint, true);

    const options = await client.callTool({ name: 'vandrel_query', arguments: { path: '/options' } });
    assert.equal(options.isError, false);
    const doc = JSON.parse(options.content[0].text);
    assert.equal(doc.status, 'ok');
    assert.deepEqual(doc.models, ['relay-sonnet', 'relay-long', 'cat-only']);
    assert.deepEqual(doc.other_relay_models, [{ id: 'relay-long', display_name: 'Relay Long' }]);
    assert.equal(doc.native_model_routes['grp/cat-only'], routedId('grp/cat-only', 1000000));

    // A model only the catalogue knows is routed once the routes are installed.
    const msg = await sdk().messages.create({ model: routedId('grp/cat-only', 1000000), max_tokens: 8, messages: [{ role: 'user', content: 'x' }] });
    assert.equal(msg.content[0].text, 'pong from the fake relay');
    assert.equal(lastMessagesRequest().body.model, 'grp/cat-only');

    const conn = await client.callTool({ name: 'vandrel_query', arguments: { path: '/connection' } });
    const report = JSON.parse(conn.content[0].text);
    assert.equal(report.connected, true);
    assert.equal(report.authority, `127.0.0.1:${port}`);
    assert.equal(report.scope, doc.scope);

    const stats = await client.callTool({ name: 'vandrel_query', arguments: { path: '/stats', payload: {} } });
    assert.equal(stats.isError, true);
    assert.equal(JSON.parse(stats.content[0].text).message, 'Claude 渠道数据暂不可用，请稍后重试');
  } finally {
    await client.close();
  }
  const direct = await (await fetch(`http://127.0.0.1:${port}/claude/connection`)).json();
  assert.equal(direct.connected, true);
});
