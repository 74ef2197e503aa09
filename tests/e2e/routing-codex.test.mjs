// The real Codex client and the launcher itself (helper-only mode) on the
// model routing: on the maker's relay a model of another relay, offered as
// "model@relay", reaches that relay with that relay's key; and a pure API
// relay that has only its upstream address is reached through the helper,
// never by Codex sending its key to Codex's default endpoint; and a relay
// that breaks off its model list gets the client an answer that says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';

import { startRelay } from './fakes/relay-responses.mjs';
import { backendStatus, runCodex as codexExec, startHelper, stopAndRemove, until } from './lib/program.mjs';

const applyBin = path.join(process.env.VV_TOOLS_DIR ?? '.', 'vvtool_relay_apply');

let home, codexHome, dataDir, settingsFile, launcher, port, r2, pure;

function env(extra = {}) {
  const e = { ...process.env, HOME: home, CODEX_HOME: codexHome, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', ...extra };
  delete e.OPENAI_API_KEY;
  return e;
}

function runCodex(args) {
  return codexExec(['--skip-git-repo-check', ...args], { env: env({ VV_ROUTING_E2E_KEY: 'placeholder' }), cwd: home });
}

function writeSettings(doc) {
  writeFileSync(settingsFile, JSON.stringify({ relayProfilesEnabled: true, ...doc }, null, 2));
}

// Codex talks to the helper the way the launcher's helper provider does.
function codexToHelper() {
  writeFileSync(path.join(codexHome, 'config.toml'), [
    'model_provider = "vvhelper"',
    '[model_providers.vvhelper]',
    'name = "VV helper"',
    `base_url = "http://127.0.0.1:${port}/v1"`,
    'wire_api = "responses"',
    'env_key = "VV_ROUTING_E2E_KEY"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n'));
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-routing-'));
  codexHome = path.join(home, '.codex');
  dataDir = path.join(home, '.veroriroveruz');
  settingsFile = path.join(dataDir, 'settings.json');
  mkdirSync(codexHome, { recursive: true });
  mkdirSync(dataDir, { recursive: true });
  r2 = await startRelay({ answer: 'Answered by relay r2' });
  pure = await startRelay({ answer: 'Answered by the pure relay' });
  launcher = await startHelper(home);
  port = launcher.port;
});

after(async () => {
  try {
    await stopAndRemove(home, launcher);
  } finally {
    await r2?.close();
    await pure?.close();
  }
});

test('on the maker\'s relay, codex exec -m m1@r2 reaches relay r2 with its key', async () => {
  writeSettings({
    vandrelOnboardingCompleted: true,
    relayProfiles: [
      {
        // The maker's relay; nothing of this test may reach it.
        id: 'vandrel', name: 'Vandrel API', relayMode: 'pureApi', protocol: 'responses',
        upstreamBaseUrl: 'http://127.0.0.1:9/v1', modelList: 'gpt-fake',
      },
      {
        id: 'r2', name: 'Relay r2', relayMode: 'pureApi', protocol: 'responses', upstreamBaseUrl: r2.url,
        configContents: `model_provider = "r2"\n[model_providers.r2]\nbase_url = "${r2.url}"\n`,
        authContents: JSON.stringify({ OPENAI_API_KEY: 'sk-r2-key-424242' }),
        modelList: 'm1',
      },
    ],
    activeRelayId: 'vandrel',
    activeSelection: { kind: 'relay', profileId: 'vandrel' },
  });
  codexToHelper();
  const { code, out, err } = await runCodex(['-m', 'm1@r2', 'Say hello.']);
  assert.equal(code, 0, `stdout: ${out}\nstderr: ${err}`);
  assert.match(out, /Answered by relay r2/);
  const calls = r2.requests.filter((q) => q.method === 'POST');
  assert.ok(calls.length >= 1, JSON.stringify(r2.requests));
  for (const call of calls) {
    assert.equal(call.path, '/v1/responses');
    assert.equal(call.model, 'm1');
    assert.equal(call.authorization, 'Bearer sk-r2-key-424242');
  }
});

test('a pure API relay with only its upstream address is reached through the helper', async () => {
  const relay = (extra) => ({
    id: 'pure', name: 'Pure relay', relayMode: 'pureApi', protocol: 'responses',
    authContents: JSON.stringify({ OPENAI_API_KEY: 'sk-pure-key-515151' }), modelList: 'pure-model', ...extra,
  });
  // No address at all: the apply is refused and the Codex files stay as they were.
  writeSettings({ relayProfiles: [relay({})], activeRelayId: 'pure', activeSelection: { kind: 'relay', profileId: 'pure' } });
  codexToHelper();
  const before = readFileSync(path.join(codexHome, 'config.toml'), 'utf8');
  const refused = spawnSync(applyBin, [settingsFile, String(port)], { env: env(), encoding: 'utf8' });
  assert.equal(refused.status, 1, refused.stdout);
  assert.match(refused.stderr, /供应商「Pure relay」没有填写 API 地址/);
  assert.equal(readFileSync(path.join(codexHome, 'config.toml'), 'utf8'), before);

  writeSettings({
    relayProfiles: [relay({ upstreamBaseUrl: pure.url })], activeRelayId: 'pure',
    activeSelection: { kind: 'relay', profileId: 'pure' },
  });
  const applied = spawnSync(applyBin, [settingsFile, String(port)], { env: env(), encoding: 'utf8' });
  assert.equal(applied.status, 0, applied.stderr);
  const config = readFileSync(path.join(codexHome, 'config.toml'), 'utf8');
  assert.ok(config.includes(`base_url = "http://127.0.0.1:${port}/v1"`), config);
  const { code, out, err } = await runCodex(['Say hello.']);
  assert.equal(code, 0, `stdout: ${out}\nstderr: ${err}`);
  assert.match(out, /Answered by the pure relay/);
  const call = pure.requests.find((q) => q.method === 'POST');
  assert.ok(call, JSON.stringify(pure.requests));
  assert.equal(call.authorization, 'Bearer sk-pure-key-515151');
  assert.equal(call.model, 'pure-model');
});

test('a relay that breaks off its model list gets the client a 502 with the reason', async () => {
  // Promises a longer body than it sends, then ends the connection (after
  // what it wrote has gone out).
  const broken = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': '200' });
    res.write('{"object":"list","data":[{"id":"m1"');
    res.socket.end();
  });
  await new Promise((r) => broken.listen(0, '127.0.0.1', r));
  try {
    const url = `http://127.0.0.1:${broken.address().port}/v1`;
    writeSettings({
      relayProfiles: [{
        id: 'cut', name: 'Cut relay', relayMode: 'pureApi', protocol: 'responses', upstreamBaseUrl: url,
        configContents: `model_provider = "cut"\n[model_providers.cut]\nbase_url = "${url}"\n`,
        authContents: JSON.stringify({ OPENAI_API_KEY: 'sk-cut-key-616161' }), modelList: 'm1',
      }],
      activeRelayId: 'cut',
      activeSelection: { kind: 'relay', profileId: 'cut' },
    });
    const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'placeholder', maxRetries: 0 });
    await assert.rejects(client.models.list(), (e) => {
      assert.equal(e.status, 502);
      assert.match(e.message, /上游模型列表回答中断/);
      return true;
    });
  } finally {
    broken.closeAllConnections?.();
    await new Promise((r) => broken.close(r));
  }
});
