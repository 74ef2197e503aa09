// The model catalogue on the vendor relay, built by the launcher's own wiring
// (vvtool_catalog) from the channel picker's catalogue load against a
// loopback vendor: the merged document, the Codex catalogue file it rewrites,
// a later answer from the saved snapshot shown as stale, and a load that
// fails answered as a failed document with the whole shape.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startVendor } from './fakes/channels-vendor.mjs';

const tool = path.join(process.env.VV_TOOLS_DIR ?? '.', 'vvtool_catalog');

let home, codexHome, dataDir, vendor;

function env() {
  return {
    ...process.env, HOME: home, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: codexHome,
    TARNWICK_SERVICE_BASE_URL: vendor.url,
  };
}

function vv(steps) {
  return new Promise((resolve, reject) => {
    execFile(tool, steps, { env: env(), encoding: 'utf8', timeout: 90000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`vvtool_catalog ${steps}: ${err.message}\n${stdout}${stderr}`));
      else resolve(stdout.trim().split('\n').map((l) => JSON.parse(l)));
    });
  });
}

const asked = (p) => vendor.requests().filter((r) => r.path === p);

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-catalog-vendor-'));
  codexHome = path.join(home, '.codex');
  dataDir = path.join(home, '.veroriroveruz');
  mkdirSync(codexHome, { recursive: true });
  mkdirSync(dataDir, { recursive: true });
  vendor = await startVendor();
  const profile = {
    id: 'vandrel', name: 'Vandrel API', upstreamBaseUrl: `${vendor.url}/v1`, protocol: 'responses', relayMode: 'pureApi',
    configContents: `model_provider = "vandrel"\n[model_providers.vandrel]\nbase_url = "${vendor.url}/v1"\n`,
    // A model the catalogue no longer offers, and the current model among them.
    modelList: 'retired-model\ngpt-fake[64k]',
    model: 'retired-model',
    hiddenChannels: 'cc',
  };
  const other = {
    id: 'side', name: 'Side relay', upstreamBaseUrl: 'https://side.example/v1', baseUrl: 'https://side.example/v1',
    protocol: 'chatCompletions', relayMode: 'pureApi', modelList: 'gpt-fake\nside-model',
  };
  writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
    vandrelOnboardingCompleted: true,
    relayProfiles: [profile, other],
    activeRelayId: 'vandrel',
    relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: 'vandrel' },
  }, null, 2));
  const store = spawnSync(path.join(process.env.VV_TOOLS_DIR, 'vvtool_creds_envelope'), ['encrypt', path.join(dataDir, 'credentials.enc')], {
    input: JSON.stringify({ sessions: { 'vandrel:https://console.vandrel.ai': 'vdt-e2e' }, apiKeys: {} }),
    env: { ...process.env, HOME: home },
  });
  assert.equal(store.status, 0, String(store.stderr));
});

after(async () => {
  await vendor?.close();
  rmSync(home, { recursive: true, force: true });
});

test('the vendor relay shows the channel catalogue, and the Codex catalogue file follows it', async () => {
  const [applied] = await vv(['apply']);
  assert.deepEqual(applied, { applied: true });

  const [doc] = await vv(['catalog']);
  assert.equal(doc.status, 'ok', JSON.stringify(doc));
  assert.equal(doc.refresh_status, 'live');
  assert.equal(doc.refresh_source, 'vandrel_website_channel_catalog');
  assert.equal(doc.refresh_message, '已从 Vandrel 后台获取模型目录');
  assert.equal(doc.vandrel_catalog_enabled, true);
  assert.deepEqual(doc.vandrel_models, ['gpt-fake', 'fast/gpt-fake']);
  assert.equal(doc.model, '');
  assert.deepEqual(doc.hidden_model_names, ['retired-model']);
  assert.equal(doc.catalog_version, 'v1');
  assert.deepEqual(doc.channel_catalog.items.map((i) => i.routed_model), ['gpt-fake', 'fast/gpt-fake']);
  assert.deepEqual(doc.other_relay_models.map((m) => m.id), ['gpt-fake@side', 'side-model@side']);
  assert.ok(doc.models.includes('side-model@side'), JSON.stringify(doc.models));
  assert.equal(asked('/v1/model-channels').at(-1).authorization, 'Bearer sk-vendor-12');

  // The catalogue file Codex reads now lists the catalogue's models, with its windows.
  const config = readFileSync(path.join(codexHome, 'config.toml'), 'utf8');
  const named = config.match(/^model_catalog_json = "([^"]+)"$/m);
  assert.ok(named, config);
  const file = JSON.parse(readFileSync(path.join(codexHome, named[1]), 'utf8'));
  const slugs = file.models.map((m) => m.slug);
  assert.ok(slugs.includes('gpt-fake') && slugs.includes('fast/gpt-fake'), JSON.stringify(slugs));
  assert.ok(!slugs.includes('retired-model'), JSON.stringify(slugs));
  assert.equal(file.models.find((m) => m.slug === 'gpt-fake').context_window, 200000);
  // ... while settings.json keeps the user's model list (the picker only stored its key choice).
  const stored = JSON.parse(readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
  assert.equal(stored.vandrelApiKeyId, 12);
  const vendorProfile = stored.relayProfiles.find((p) => p.id === 'vandrel');
  assert.ok(vendorProfile.modelList.startsWith('retired-model'), vendorProfile.modelList);
});

test('a catalogue answered from the saved snapshot says so', async () => {
  assert.ok(existsSync(path.join(dataDir, 'model-channel-catalog-cache.json')));
  // A new process has no catalogue in memory: the snapshot answers at once.
  const [doc] = await vv(['catalog']);
  assert.equal(doc.status, 'ok');
  assert.equal(doc.refresh_status, 'stale');
  assert.deepEqual(doc.vandrel_models, ['gpt-fake', 'fast/gpt-fake']);
  // A forced refresh goes to the gateway and is live again.
  const [forced] = await vv(['refresh']);
  assert.equal(forced.refresh_status, 'live');
});

test('a failed catalogue load is a failed document of the whole shape', async () => {
  vendor.override({ path: '/v1/model-channels/refresh', status: 500, body: '<html>oops</html>' });
  const [doc] = await vv(['refresh']);
  assert.equal(doc.status, 'failed');
  assert.equal(doc.refresh_status, 'failed');
  assert.equal(typeof doc.message, 'string');
  assert.ok(doc.message.length > 0);
  assert.deepEqual(doc.vandrel_models, []);
  assert.ok(Array.isArray(doc.other_relay_models));
});
