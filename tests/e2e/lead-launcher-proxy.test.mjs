// The launcher program itself in helper-only mode serves the protocol proxy:
// the openai package streams a Responses call through it to a loopback relay
// that speaks only Chat Completions, and the status endpoint answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';

import { startChatRelay } from './fakes/proxy-chat-relay.mjs';
import { startHelper, stopAndRemove } from './lib/program.mjs';

let home, launcher, port, relay;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-launcher-proxy-'));
  relay = await startChatRelay();
  const profile = {
    id: 'chat',
    name: 'Chat Fake',
    upstreamBaseUrl: relay.url,
    apiKey: 'sk-chat-relay',
    protocol: 'chatCompletions',
    relayMode: 'pureApi',
  };
  mkdirSync(path.join(home, '.veroriroveruz'), { recursive: true });
  writeFileSync(path.join(home, '.veroriroveruz', 'settings.json'), JSON.stringify({
    relayProfiles: [profile],
    activeRelayId: 'chat',
    relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: 'chat' },
  }, null, 2));
  launcher = await startHelper(home);
  port = launcher.port;
});

after(async () => {
  try {
    await stopAndRemove(home, launcher);
  } finally {
    await relay?.close();
  }
});

test('a streamed Responses call reaches a Chat Completions relay through the launcher', async () => {
  const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'placeholder', maxRetries: 0 });
  const stream = client.responses.stream({ model: 'chat-fake', input: 'hello' });
  let text = '';
  for await (const event of stream) if (event.type === 'response.output_text.delta') text += event.delta;
  const final = await stream.finalResponse();
  assert.equal(final.status, 'completed');
  assert.equal(text, 'Hello from the Chat relay');
  const sent = relay.requests.find((r) => r.url === '/v1/chat/completions');
  assert.ok(sent, 'the relay saw a Chat Completions request');
  assert.equal(sent.headers.authorization, 'Bearer sk-chat-relay');
});
