// The real Codex client through the helper to a relay that speaks only Chat
// Completions: the relay first asks for a shell command, then answers with
// text that quotes the command's output. `codex exec` must run the tool and
// finish the turn with that text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startChatRelay } from './fakes/proxy-chat-relay.mjs';
import { runClient, startTool, stopAndRemove } from './lib/program.mjs';

const marker = 'vv-proxy-e2e-marker-4711';
let home;
let helper;
let port;
let relay;

function run(cmd, args, env, timeoutMs) {
  return runClient(cmd, args, { env, cwd: home, limit: timeoutMs });
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-proxy-codex-'));
  relay = await startChatRelay({ exec: `echo ${marker}`, finalText: 'Finished, the command printed' });
  const profile = {
    id: 'chat', name: 'Chat Fake', upstreamBaseUrl: relay.url, apiKey: 'sk-chat-relay', protocol: 'chatCompletions', relayMode: 'pureApi',
  };
  mkdirSync(path.join(home, '.veroriroveruz'), { recursive: true });
  writeFileSync(path.join(home, '.veroriroveruz', 'settings.json'), JSON.stringify({
    relayProfiles: [profile], activeRelayId: 'chat', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'chat' },
  }));
  helper = await startTool(home, 'vvtool_proxy_serve', ['--port', '0'], { CODEX_HOME: path.join(home, 'codex-home') });
  port = helper.port;
});

after(async () => {
  try {
    await stopAndRemove(home, helper);
  } finally {
    await relay?.close();
  }
});

test('codex exec runs the tool the Chat relay asks for and prints the final text', async () => {
  const codexHome = path.join(home, 'codex-home');
  mkdirSync(codexHome, { recursive: true });
  writeFileSync(path.join(codexHome, 'config.toml'), [
    'model = "chat-fake"',
    'model_provider = "vvhelper"',
    '[model_providers.vvhelper]',
    'name = "VV helper"',
    `base_url = "http://127.0.0.1:${port}/v1"`,
    'wire_api = "responses"',
    'env_key = "VV_PROXY_E2E_KEY"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n'));
  const codex = path.join(process.env.VV_SOURCE_DIR ?? path.resolve('../..'), 'tests', 'e2e', 'node_modules', '.bin', 'codex');
  const env = { ...process.env, HOME: home, CODEX_HOME: codexHome, VV_PROXY_E2E_KEY: 'placeholder' };
  const r = await run(codex, ['exec', '--skip-git-repo-check', 'Run the echo command, then report.'], env, 240000);
  assert.equal(r.code, 0, `codex failed:\n${r.out}\n${r.err}`);
  assert.ok(relay.requests.length >= 2, `the relay saw ${relay.requests.length} requests`);
  const first = JSON.parse(relay.requests[0].body);
  assert.ok(first.tools.some((t) => t.function.name === 'exec_command'), 'Codex tools reach the relay as functions');
  assert.equal(relay.requests[0].headers.authorization, 'Bearer sk-chat-relay');
  const last = JSON.parse(relay.requests.at(-1).body);
  const toolMessage = last.messages.find((m) => m.role === 'tool');
  assert.ok(toolMessage, 'the tool result came back');
  assert.match(String(toolMessage.content), new RegExp(marker), 'the command really ran');
  assert.match(r.out, /Finished, the command printed/);
  assert.match(r.out, new RegExp(marker));
});
