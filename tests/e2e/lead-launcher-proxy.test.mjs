// The launcher program itself in helper-only mode serves the protocol proxy:
// the openai package streams a Responses call through it to a loopback relay
// that speaks only Chat Completions, and the status endpoint answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import OpenAI from 'openai';

import { startChatRelay } from './fakes/proxy-chat-relay.mjs';

let home, launcher, port, relay;

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

async function waitForStatus(url, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(url);
      if (r.ok) return r.json();
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the launcher did not serve in time');
}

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
  port = await freePort();
  launcher = spawn(process.env.VV_BIN, ['--helper-only', '--helper-port', String(port)], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: path.join(home, '.codex') },
    stdio: 'ignore',
  });
  await waitForStatus(`http://127.0.0.1:${port}/backend/status`, 20000);
});

after(async () => {
  // The launcher logs its shutdown into the home: wait for it before removing the folder.
  if (launcher && launcher.exitCode === null && launcher.signalCode === null) {
    const exited = new Promise((r) => launcher.once('exit', r));
    launcher.kill('SIGTERM');
    await exited;
  }
  await relay?.close();
  rmSync(home, { recursive: true, force: true, maxRetries: 5 });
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
