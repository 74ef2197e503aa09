// The channel picker in the launcher itself (helper-only mode) against a
// loopback vendor: the helper's /channel-picker endpoints, and the real Codex
// client whose requests through the helper reach the vendor gateway with the
// model their channel choice gives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startVendor } from './fakes/channels-vendor.mjs';
import { runCodex, startHelper, stopAndRemove, writeHelperCodexConfig } from './lib/program.mjs';

let home, codexHome, dataDir, launcher, port, vendor;

const post = (p, body, headers = {}) => fetch(`http://127.0.0.1:${port}${p}`, {
  method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body,
});
const asked = (p) => vendor.requests().filter((r) => r.path === p);

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-channels-'));
  codexHome = path.join(home, '.codex');
  dataDir = path.join(home, '.veroriroveruz');
  mkdirSync(codexHome, { recursive: true });
  mkdirSync(dataDir, { recursive: true });
  vendor = await startVendor();
  const profile = {
    id: 'vandrel', name: 'Vandrel API', upstreamBaseUrl: `${vendor.url}/v1`, protocol: 'responses', relayMode: 'pureApi',
    configContents: `model_provider = "vandrel"\n[model_providers.vandrel]\nbase_url = "${vendor.url}/v1"\n`,
    // The user hid one channel: claude-fake is left without a channel.
    hiddenChannels: ' cc \n',
  };
  writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
    vandrelOnboardingCompleted: true,
    relayProfiles: [profile],
    activeRelayId: 'vandrel',
    relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: 'vandrel' },
  }, null, 2));
  // The desktop login and the relay's key, as the manager program stores them.
  const store = spawnSync(path.join(process.env.VV_TOOLS_DIR, 'vvtool_creds_envelope'), ['encrypt', path.join(dataDir, 'credentials.enc')], {
    input: JSON.stringify({ sessions: { 'vandrel:https://console.vandrel.ai': 'vdt-e2e' }, apiKeys: { vandrel: 'sk-profile' } }),
    env: { ...process.env, HOME: home },
  });
  assert.equal(store.status, 0, String(store.stderr));
  launcher = await startHelper(home, { env: { CODEX_HOME: codexHome, TARNWICK_SERVICE_BASE_URL: vendor.url } });
  port = launcher.port;
});

after(async () => {
  try {
    await stopAndRemove(home, launcher);
  } finally {
    await vendor?.close();
  }
});

test('the picker options come from the gateway, with the key chosen once and hidden channels left out', async () => {
  const res = await post('/channel-picker/options', '{}');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
  const doc = await res.json();
  assert.equal(doc.status, 'ok');
  assert.equal(doc.catalog_version, 'v1');
  assert.deepEqual(doc.items.map((i) => i.routed_model), ['gpt-fake', 'fast/gpt-fake']);
  const stored = JSON.parse(readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
  assert.equal(stored.vandrelApiKeyId, 12);
  assert.equal(stored.vandrelApiKeyName, 'second');
  assert.equal(asked('/api/desktop/bootstrap').length, 1);
  assert.equal(asked('/api/desktop/bootstrap/credential')[0].authorization, 'Bearer vdt-e2e');
  assert.equal(asked('/v1/model-channels')[0].authorization, 'Bearer sk-vendor-12');

  // Within seconds the same answer comes from memory; forceRefresh must be the boolean true.
  assert.equal((await (await post('/channel-picker/options', '{"forceRefresh":"true"}')).json()).status, 'ok');
  assert.equal(asked('/v1/model-channels').length, 1);
  const forced = await (await post('/channel-picker/options', '{"forceRefresh":true}')).json();
  assert.equal(forced.refreshed, true);
  assert.equal(asked('/v1/model-channels/refresh').length, 1);
  assert.equal(asked('/api/desktop/bootstrap').length, 1);
});

test('the picker endpoints answer refusals as JSON', async () => {
  const before = vendor.requests().length;
  const notJson = await post('/channel-picker/options', 'not json');
  assert.equal(notJson.status, 400);
  assert.deepEqual(await notJson.json(), { status: 'failed', message: '请求体不是有效的 JSON' });
  const fromPage = await post('/channel-picker/stats', '{}', { origin: 'app://-' });
  assert.equal(fromPage.status, 400);
  assert.deepEqual(await fromPage.json(), { status: 'failed', message: 'channel picker requires a local request' });
  const badWindow = await post('/channel-picker/stats', '{"windowMinutes":15}');
  assert.equal(badWindow.status, 400);
  assert.deepEqual(await badWindow.json(), { status: 'failed', message: '监控时间范围只能是 5 或 30 分钟' });
  const preflight = await fetch(`http://127.0.0.1:${port}/channel-picker/options`, { method: 'OPTIONS' });
  assert.ok(preflight.ok, `preflight answered ${preflight.status}`);
  assert.equal(vendor.requests().length, before, 'no refusal reached the vendor');
});

test('channel statistics are checked, kept and filtered', async () => {
  const first = await (await post('/channel-picker/stats', '{"windowMinutes":30}')).json();
  assert.equal(first.status, 'ok');
  assert.equal(first.source, 'channel_monitor');
  assert.deepEqual(first.items.map((i) => i.route_key), ['fast']);
  const again = await (await post('/channel-picker/stats', '{"windowMinutes":30}')).json();
  assert.deepEqual(again, first);
  const stats = asked('/v1/model-channels/stats');
  assert.equal(stats.length, 1);
  assert.equal(stats[0].query, 'window_minutes=30&source=channel_monitor');
  assert.equal(stats[0].authorization, 'Bearer sk-profile');
});

// `ownRetries`: Codex keeps its own retry settings (it retries what it may).
function codexConfig(model, ownRetries) {
  writeHelperCodexConfig(codexHome, { port, model, envKey: 'VV_CHANNELS_E2E_KEY', ownRetries });
}

async function codexExec(model, ownRetries = false) {
  codexConfig(model, ownRetries);
  const env = { ...process.env, HOME: home, CODEX_HOME: codexHome, VV_CHANNELS_E2E_KEY: 'placeholder' };
  return runCodex(['--skip-git-repo-check', 'Say hello.'], { env, cwd: home });
}

test('the real Codex client reaches the gateway with the model its channel choice gives', async () => {
  const cases = [
    { requested: 'gpt-fake', sent: 'gpt-fake' },               // the model's default channel
    { requested: 'fast/gpt-fake', sent: 'fast/gpt-fake' },     // a chosen channel
    { requested: 'retired/gpt-fake', sent: 'gpt-fake' },       // a withdrawn channel falls back to the default
  ];
  for (const c of cases) {
    const before = asked('/v1/responses').length;
    const r = await codexExec(c.requested);
    assert.equal(r.code, 0, `codex failed for ${c.requested}:\n${r.out}\n${r.err}`);
    assert.match(r.out, /Hello from the vendor gateway/);
    const sent = asked('/v1/responses').slice(before);
    assert.ok(sent.length >= 1, `no request reached the gateway for ${c.requested}`);
    for (const s of sent) {
      assert.equal(s.model, c.sent, `${c.requested} went upstream as ${s.model}`);
      assert.equal(s.authorization, 'Bearer sk-profile');
    }
  }
});

test('a model without a usable channel is refused before anything is sent, as the client\'s error', async () => {
  const refusals = () => readFileSync(path.join(dataDir, 'vandrel-vivaze.log'), 'utf8').split('\n')
    .filter((l) => l.includes('helper.protocol_proxy_failed') && l.includes('该模型没有可用默认渠道')).length;
  const before = asked('/v1/responses').length;
  const seen = refusals();
  // Codex with its own retries: a refusal the user must mend is shown at
  // once, after one request, never retried as a relay's failure would be.
  const r = await codexExec('claude-fake', true);
  assert.notEqual(r.code, 0, 'codex should fail');
  assert.match(r.out + r.err, /该模型没有可用默认渠道，请先选择渠道/);
  assert.equal(refusals() - seen, 1, 'Codex asked once');
  assert.equal(asked('/v1/responses').length, before);

  const res = await post('/v1/responses', JSON.stringify({ model: 'claude-fake', input: 'hi', stream: true }));
  assert.equal(res.status, 400);
  assert.deepEqual(await res.json(), { error: { message: '该模型没有可用默认渠道，请先选择渠道', type: 'invalid_request_error' } });
  // The Chat Completions route of a relay that speaks only Responses: the user's setup to mend, too.
  const chat = await post('/v1/chat/completions', JSON.stringify({ model: 'gpt-fake', messages: [{ role: 'user', content: 'hi' }] }));
  assert.equal(chat.status, 400);
  assert.deepEqual(await chat.json(), { error: { message: '当前中转未启用 Chat Completions 协议代理', type: 'invalid_request_error' } });
});

test('a key choice the service refuses says why, in the words of the service', async () => {
  const file = path.join(dataDir, 'settings.json');
  const settings = JSON.parse(readFileSync(file, 'utf8'));
  for (const k of ['vandrelApiKeyId', 'vandrelApiKeyName', 'vandrelApiKeyMasked']) delete settings[k];
  writeFileSync(`${file}.tmp`, JSON.stringify(settings, null, 2));
  renameSync(`${file}.tmp`, file);
  vendor.override({ path: '/api/desktop/bootstrap', status: 401,
                    body: JSON.stringify({ success: false, error: { message: '登录已过期，请重新登录' } }) });
  const doc = await (await post('/channel-picker/options', '{"forceRefresh":true}')).json();
  assert.equal(doc.status, 'failed', JSON.stringify(doc));
  assert.equal(doc.message, '读取 Vandrel API Key 列表失败：登录已过期，请重新登录');
});
