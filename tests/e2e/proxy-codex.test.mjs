// The real Codex client through the helper to a relay that speaks only Chat
// Completions: the relay first asks for a shell command, then answers with
// text that quotes the command's output. `codex exec` must run the tool and
// finish the turn with that text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startChatRelay } from './fakes/proxy-chat-relay.mjs';

const marker = 'vv-proxy-e2e-marker-4711';
let home;
let helper;
let port;
let relay;

function run(cmd, args, env, timeoutMs) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, out, err });
    });
  });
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
  helper = spawn(path.join(process.env.VV_TOOLS_DIR, 'vvtool_proxy_serve'), ['--port', '0'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: path.join(home, 'codex-home') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  port = await new Promise((resolve, reject) => {
    let out = '';
    helper.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    helper.on('exit', (code) => reject(new Error(`helper exited with ${code}`)));
  });
});

after(async () => {
  helper?.kill('SIGTERM');
  await relay?.close();
  rmSync(home, { recursive: true, force: true });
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
