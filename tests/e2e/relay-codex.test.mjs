// The real Codex command-line client against a Codex home that the launcher's
// own code wrote (vvtool_relay_apply): it must reach the configured relay with
// the configured model and key, and switching profiles and back to the
// official login must keep the user's own settings and leave backups.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startRelay } from './fakes/relay-responses.mjs';
import { runCodex as codexExec, startTool, stopProgram } from './lib/program.mjs';

const applyBin = path.join(process.env.VV_TOOLS_DIR ?? '.', 'vvtool_relay_apply');

let root;
let home;
let codexHome;
let alpha;
let beta;

const userConfig = `# Personal Codex settings
approval_policy = "never"  # never ask
shell_environment_policy.inherit = "core"

# the docs server, switched off for now
[mcp_servers.docs]
command = "docs-mcp"
args = ["--stdio"]
enabled = false

[profiles.fast]
model_reasoning_effort = "low"
`;

// An unsigned token whose claims carry the account's e-mail address.
function token(claims) {
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${b64({ alg: 'none' })}.${b64(claims)}.sig`;
}
const officialAuth = JSON.stringify({
  auth_mode: 'chatgpt',
  OPENAI_API_KEY: null,
  tokens: { id_token: token({ email: 'dev@example.com', sub: 'user-1' }), access_token: 'at', refresh_token: 'rt' },
}, null, 2);

function profile(id, relay, key, modelList) {
  return {
    id,
    name: `Relay ${id}`,
    relayMode: 'mixedApi',
    officialMixApiKey: true,
    protocol: 'responses',
    upstreamBaseUrl: relay.url,
    configContents: `model_provider = "${id}"\n\n[model_providers.${id}]\nbase_url = "${relay.url}"\n`,
    authContents: JSON.stringify({ OPENAI_API_KEY: key }),
    modelList,
  };
}

function writeSettings(selection) {
  const doc = {
    vandrelOnboardingCompleted: true,
    relayProfiles: [
      profile('alpha', alpha, 'sk-alpha-key-123456', 'gpt-alpha[200k]\ngpt-alpha-mini'),
      profile('beta', beta, 'sk-beta-key-654321', 'gpt-beta'),
    ],
    activeRelayId: selection.profileId ?? 'alpha',
    relayProfilesEnabled: selection.kind === 'relay',
    activeSelection: selection,
  };
  const file = path.join(root, 'settings.json');
  writeFileSync(file, JSON.stringify(doc, null, 2));
  return file;
}

function env() {
  return { ...process.env, HOME: home, CODEX_HOME: codexHome, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '' };
}

function apply(selection) {
  const r = spawnSync(applyBin, [writeSettings(selection)], { env: env(), encoding: 'utf8' });
  assert.equal(r.status, 0, `apply failed: ${r.stdout}${r.stderr}`);
}

function runCodex(prompt) {
  return codexExec(['--skip-git-repo-check', prompt], { env: env(), cwd: root });
}

const read = (name) => readFileSync(path.join(codexHome, name), 'utf8');
const backupDirs = () => (existsSync(path.join(codexHome, 'backups'))
  ? readdirSync(path.join(codexHome, 'backups')).sort()
  : []);

function assertUserSettingsKept(config) {
  for (const line of ['# Personal Codex settings', 'approval_policy = "never"  # never ask',
    'shell_environment_policy.inherit = "core"', '# the docs server, switched off for now', '[mcp_servers.docs]',
    'args = ["--stdio"]', '[profiles.fast]', 'model_reasoning_effort = "low"']) {
    assert.ok(config.includes(line), `missing ${JSON.stringify(line)} in\n${config}`);
  }
}

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), 'vv-relay-codex-'));
  home = path.join(root, 'home');
  codexHome = path.join(home, '.codex');
  mkdirSync(codexHome, { recursive: true });
  writeFileSync(path.join(codexHome, 'config.toml'), userConfig);
  writeFileSync(path.join(codexHome, 'auth.json'), officialAuth);
  alpha = await startRelay({ answer: 'Alpha relay answering' });
  beta = await startRelay({ answer: 'Beta relay answering' });
});

after(async () => {
  await alpha?.close();
  await beta?.close();
  rmSync(root, { recursive: true, force: true });
});

test('Codex talks to the relay the launcher configured', async () => {
  apply({ kind: 'relay', profileId: 'alpha' });
  const config = read('config.toml');
  assert.match(config, /^model_provider = "alpha"$/m);
  assert.match(config, /^model = "gpt-alpha"$/m);
  assert.ok(config.includes(`base_url = "${alpha.url}"`), config);
  assert.ok(config.includes('experimental_bearer_token = "sk-alpha-key-123456"'), config);
  assert.ok(!config.includes('wire_api = "chat"'));
  assertUserSettingsKept(config);
  // Both files can hold keys: readable by the user only.
  assert.equal(statSync(path.join(codexHome, 'config.toml')).mode & 0o777, 0o600);
  assert.equal(statSync(path.join(codexHome, 'auth.json')).mode & 0o777, 0o600);

  const { code, out, err } = await runCodex('Say something');
  assert.equal(code, 0, err);
  assert.ok(out.includes('Alpha relay answering'), `stdout: ${out}\nstderr: ${err}`);
  const calls = alpha.requests.filter((r) => r.method === 'POST');
  assert.ok(calls.length >= 1, JSON.stringify(alpha.requests));
  for (const call of calls) {
    assert.equal(call.path, '/v1/responses');
    assert.equal(call.authorization, 'Bearer sk-alpha-key-123456');
    assert.equal(call.model, 'gpt-alpha');
  }

  // The official login that the relay's auth.json replaced is in the backup.
  const backups = backupDirs();
  assert.equal(backups.length, 1);
  const first = path.join(codexHome, 'backups', backups[0]);
  assert.equal(statSync(first).mode & 0o777, 0o700);
  assert.equal(readFileSync(path.join(first, 'auth.json'), 'utf8'), officialAuth);
  assert.equal(readFileSync(path.join(first, 'config.toml'), 'utf8'), userConfig);
  // ... and in the credential store, under the account's e-mail address.
  const dataDir = path.join(home, '.veroriroveruz');
  assert.ok(existsSync(path.join(dataDir, 'credentials.enc')));
  const log = readFileSync(path.join(dataDir, 'vandrel-vivaze.log'), 'utf8');
  // The stash is logged by a digest of the account key, never the address itself.
  assert.match(log, /relay_config\.stash_official_auth .*accountKeyHash=[0-9a-f]{16}/);
  assert.ok(!log.includes('dev@example.com'), 'the log holds the account e-mail address');

  // Applying the same selection again changes nothing and backs nothing up.
  const before = read('config.toml');
  apply({ kind: 'relay', profileId: 'alpha' });
  assert.equal(read('config.toml'), before);
  assert.deepEqual(backupDirs(), backups);
});

test('switching to another profile and back to the official login', async () => {
  const before = backupDirs().length;
  apply({ kind: 'relay', profileId: 'beta' });
  let config = read('config.toml');
  assert.match(config, /^model_provider = "beta"$/m);
  assert.match(config, /^model = "gpt-beta"$/m);
  assert.ok(config.includes('experimental_bearer_token = "sk-beta-key-654321"'), config);
  assertUserSettingsKept(config);
  assert.equal(backupDirs().length, before + 1);

  const { code, out, err } = await runCodex('Say something else');
  assert.equal(code, 0, err);
  assert.ok(out.includes('Beta relay answering'), `stdout: ${out}\nstderr: ${err}`);
  assert.equal(beta.requests.at(-1).authorization, 'Bearer sk-beta-key-654321');
  assert.equal(beta.requests.at(-1).model, 'gpt-beta');

  // A models cache that holds an entry of the system's own beside Codex's own.
  writeFileSync(path.join(codexHome, 'models_cache.json'), JSON.stringify({
    fetched_at: '', etag: '', client_version: '',
    models: [{ slug: 'gpt-5' }, { slug: 'beta-extra', description: '自定义供应商 · Beta · https://beta', priority: 1000 }],
  }));
  apply({ kind: 'officialLive' });
  config = read('config.toml');
  assert.doesNotMatch(config, /^model_provider\s*=/m);
  assert.doesNotMatch(config, /^model_catalog_json\s*=/m);
  assertUserSettingsKept(config);
  // The relay that was selected stays defined, but dormant.
  const beta_table = config.slice(config.indexOf('[model_providers.beta]'));
  assert.ok(beta_table.includes('base_url = "http://127.0.0.1:57321/v1"'), config);
  assert.ok(beta_table.includes('experimental_bearer_token = "idle-bearer-placeholder"'), config);
  assert.ok(!config.includes('sk-beta-key-654321'), config);
  assert.equal(backupDirs().length, before + 2);
  const last = path.join(codexHome, 'backups', backupDirs().at(-1));
  assert.ok(readFileSync(path.join(last, 'config.toml'), 'utf8').includes('experimental_bearer_token = "sk-beta-key-654321"'));

  // No entries of the system's own are left in Codex's models cache.
  const cache = JSON.parse(read('models_cache.json'));
  assert.deepEqual(cache.models.map((m) => m.slug), ['gpt-5']);

  // Every backup folder is the user's alone; each holds one moment's pair.
  for (const dir of backupDirs()) {
    const full = path.join(codexHome, 'backups', dir);
    assert.equal(statSync(full).mode & 0o777, 0o700, dir);
    for (const f of readdirSync(full)) assert.equal(statSync(path.join(full, f)).mode & 0o777, 0o600, `${dir}/${f}`);
  }
});

// A pure API relay is reached through the launcher's helper: Codex talks to
// the helper URL written into config.toml, the helper forwards to the relay
// with the profile's key.
test('a relay reached through the helper', async () => {
  const gamma = await startRelay({ answer: 'Gamma relay through the helper' });
  const dataDir = path.join(home, '.veroriroveruz');
  mkdirSync(dataDir, { recursive: true });
  const settingsFile = path.join(dataDir, 'settings.json');
  let helper;
  try {
    helper = await startTool(home, 'vvtool_proxy_serve', ['--port', '0'], {}, { env: env() });
    const port = helper.port;
    writeFileSync(settingsFile, JSON.stringify({
      vandrelOnboardingCompleted: true,
      relayProfiles: [{
        id: 'gamma',
        name: 'Relay gamma',
        relayMode: 'pureApi',
        protocol: 'responses',
        upstreamBaseUrl: gamma.url,
        configContents: `model_provider = "gamma"\n[model_providers.gamma]\nbase_url = "${gamma.url}"\n`,
        authContents: JSON.stringify({ OPENAI_API_KEY: 'sk-gamma-key-777' }),
        modelList: 'gpt-gamma',
      }],
      activeRelayId: 'gamma',
      relayProfilesEnabled: true,
      activeSelection: { kind: 'relay', profileId: 'gamma' },
    }, null, 2));
    const r = spawnSync(applyBin, [settingsFile, String(port)], { env: env(), encoding: 'utf8' });
    assert.equal(r.status, 0, `apply failed: ${r.stdout}${r.stderr}`);
    const config = read('config.toml');
    assert.ok(config.includes(`base_url = "http://127.0.0.1:${port}/v1"`), config);
    assert.ok(!config.includes('experimental_bearer_token = "sk-gamma'), config);
    assert.equal(read('auth.json'), JSON.stringify({ OPENAI_API_KEY: 'sk-gamma-key-777' }));

    const { code, out, err } = await runCodex('Through the helper');
    assert.equal(code, 0, err);
    assert.ok(out.includes('Gamma relay through the helper'), `stdout: ${out}\nstderr: ${err}`);
    const call = gamma.requests.find((q) => q.method === 'POST');
    assert.ok(call, JSON.stringify(gamma.requests));
    assert.equal(call.path, '/v1/responses');
    assert.equal(call.authorization, 'Bearer sk-gamma-key-777');
    assert.equal(call.model, 'gpt-gamma');
  } finally {
    await stopProgram(helper);
    await gamma.close();
  }
});
