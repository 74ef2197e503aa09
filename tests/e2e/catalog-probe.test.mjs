// The model catalogue the launcher answers on /codex-model-catalog, built by
// the launcher's own wiring (vvtool_catalog: the program's ports and the
// application's bridge hooks), from the upstream that Codex's config.toml
// names: a loopback relay answering /v1/models in the shapes relays use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startCatalogRelay } from './fakes/catalog-relays.mjs';

const tool = path.join(process.env.VV_TOOLS_DIR ?? '.', 'vvtool_catalog');

let root;
let relay;

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), 'vv-catalog-probe-'));
  relay = await startCatalogRelay();
});

after(async () => {
  await relay?.close();
  rmSync(root, { recursive: true, force: true });
});

// A home of its own per case: settings.json, config.toml and the environment.
function home(name, { config, settings, env = {} }) {
  const dir = path.join(root, name);
  const codexHome = path.join(dir, '.codex');
  mkdirSync(path.join(dir, '.veroriroveruz'), { recursive: true });
  mkdirSync(codexHome, { recursive: true });
  if (config !== undefined) writeFileSync(path.join(codexHome, 'config.toml'), config);
  writeFileSync(path.join(dir, '.veroriroveruz', 'settings.json'), JSON.stringify(settings ?? {
    vandrelOnboardingCompleted: true,
    relayProfilesEnabled: false,
    activeSelection: { kind: 'officialLive' },
  }));
  const base = { ...process.env };
  for (const k of ['OPENAI_API_KEY', 'TARNWICK_OPENAI_API_KEY', 'TARNWICK_API_KEY', 'CODEX_HOME']) delete base[k];
  return { dir, codexHome, env: { ...base, HOME: dir, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', ...env } };
}

// The fake relay lives in this process: the tool runs without blocking it.
function run(h, steps) {
  return new Promise((resolve, reject) => {
    execFile(tool, steps, { env: h.env, encoding: 'utf8', timeout: 60000, maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`vvtool_catalog failed: ${err.message}\n${stdout}${stderr}`));
      else resolve(stdout.trim().split('\n').map((l) => JSON.parse(l)));
    });
  });
}

const providerConfig = (url, extra = '') =>
  `model = "gpt-4.1"\nmodel_provider = "fake"\n\n[model_providers.fake]\nname = "Fake relay"\nbase_url = "${url}"\nenv_key = "FAKE_RELAY_KEY"\n${extra}`;

const requestsTo = (shape) => relay.requests.filter((r) => r.path.startsWith(`/${shape}/`));

test('model lists in the shapes relays answer', async () => {
  const cases = [
    { shape: 'data', status: 'ok', models: ['gpt-4.1', 'gpt-4.1-mini', 'claude-sonnet-4', 'o3'] },
    { shape: 'bare', status: 'ok', models: ['a', 'b', 'c'] },
    { shape: 'nested', status: 'ok', models: ['x1', 'x2'] },
    { shape: 'single', status: 'ok', models: ['only-model'] },
    { shape: 'empty', status: 'not_configured', models: [], sourceStatus: 'ok' },
    { shape: 'malformed', status: 'failed', models: [], message: /模型列表不是有效 JSON/ },
    { shape: 'html200', status: 'failed', models: [], message: /模型列表不是有效 JSON/ },
    { shape: 'html502', status: 'failed', models: [], message: /^HTTP 502$/ },
    { shape: 'unauthorized', status: 'failed', models: [], message: /^HTTP 401$/ },
    { shape: 'toolarge', status: 'failed', models: [], message: /超过 8 MiB/ },
  ];
  for (const c of cases) {
    const h = home(c.shape, { config: providerConfig(relay.url(c.shape)), env: { FAKE_RELAY_KEY: ' sk-fake-123 ' } });
    const [doc] = await run(h, ['catalog']);
    assert.equal(doc.status, c.status, `${c.shape}: ${JSON.stringify(doc)}`);
    assert.deepEqual(doc.models, c.models, c.shape);
    assert.equal(doc.path, path.join(h.codexHome, 'config.toml'));
    assert.equal(doc.model, 'gpt-4.1');
    assert.equal(doc.model_provider, 'fake');
    assert.equal(doc.provider_name, 'Fake relay');
    assert.equal(doc.default_model, c.models.includes('gpt-4.1') ? 'gpt-4.1' : (c.models[0] ?? ''), c.shape);
    assert.equal(doc.sources.length, 1, c.shape);
    const [source] = doc.sources;
    assert.equal(source.id, 'config:fake');
    assert.equal(source.endpoint, `${relay.base}/${c.shape}/v1/models`);
    assert.equal(source.auth, 'present');
    assert.equal(source.status, c.sourceStatus ?? (c.status === 'failed' ? 'failed' : 'ok'), c.shape);
    assert.equal(source.models, c.models.length, c.shape);
    if (c.message) assert.match(source.message, c.message, c.shape);
    assert.deepEqual(doc.responses_api, { status: 'unknown', endpoint: '', message: '' });
    // The official login is selected: no relay entries, nothing to label.
    assert.equal(doc.custom_models_enabled, false);
    assert.deepEqual(doc.model_display_names, {});
    assert.equal(doc.refresh_status, undefined);
    // The key of the provider's own variable, trimmed, and only that.
    assert.deepEqual(requestsTo(c.shape).map((r) => r.authorization), ['Bearer sk-fake-123'], c.shape);
  }
});

test('a huge list is read whole, once per name', async () => {
  const h = home('huge', { config: providerConfig(relay.url('huge')) });
  const started = Date.now();
  const [doc] = await run(h, ['catalog']);
  assert.equal(doc.status, 'ok');
  assert.equal(doc.models.length, 50000);
  assert.equal(doc.models[0], 'model-0');
  assert.equal(doc.models.at(-1), 'model-49999');
  assert.equal(doc.default_model, 'model-0');
  // No key anywhere: none is sent.
  assert.equal(doc.sources[0].auth, 'missing');
  assert.equal(requestsTo('huge').at(-1).authorization, null);
  console.log(`50000-model list: ${Date.now() - started} ms for the whole tool run`);
});

test('a relay that does not answer is given up within the time limit', async () => {
  // The relay holds its answer far past the probe's limit: a document at all,
  // failed on a time-out and without the late list, shows the limit ended the
  // wait (no wall clock: the tool's own start-up time varies with the load).
  const h = home('slow', { config: providerConfig(relay.url('slow')) });
  const [doc] = await run(h, ['catalog']);
  assert.equal(doc.status, 'failed');
  assert.equal(doc.sources[0].status, 'failed');
  assert.match(doc.sources[0].message, /timed out/, JSON.stringify(doc.sources[0]));
  assert.ok(!JSON.stringify(doc).includes('"late"'), JSON.stringify(doc));
});

test('keys go only to their own relay and never in the clear', async () => {
  // A generic key of the environment or of auth.json belongs to providers
  // that take Codex's own login; this one does not.
  const own = home('generic-key', {
    config: `model_provider = "fake"\n[model_providers.fake]\nbase_url = "${relay.url('data')}"\n`,
    env: { OPENAI_API_KEY: 'sk-generic' },
  });
  writeFileSync(path.join(own.codexHome, 'auth.json'), JSON.stringify({ OPENAI_API_KEY: 'sk-from-auth' }));
  const before = requestsTo('data').length;
  let [doc] = await run(own, ['catalog']);
  assert.equal(doc.status, 'ok');
  assert.equal(doc.sources[0].auth, 'missing');
  assert.equal(requestsTo('data').at(-1).authorization, null);
  assert.equal(requestsTo('data').length, before + 1);

  // With requires_openai_auth the provider takes the login key: the variables first, then auth.json.
  const login = home('login-key', {
    config: `model_provider = "fake"\n[model_providers.fake]\nbase_url = "${relay.url('data')}"\nrequires_openai_auth = true\n`,
  });
  writeFileSync(path.join(login.codexHome, 'auth.json'), JSON.stringify({ OPENAI_API_KEY: 7, api_key: ' sk-from-auth ' }));
  [doc] = await run(login, ['catalog']);
  assert.equal(doc.sources[0].auth, 'present');
  assert.equal(requestsTo('data').at(-1).authorization, 'Bearer sk-from-auth');

  // Plain HTTP to another machine: the key is not sent, and nothing is asked.
  const remote = home('remote-http', {
    config: providerConfig('http://192.0.2.10/v1'),
    env: { FAKE_RELAY_KEY: 'sk-secret' },
  });
  [doc] = await run(remote, ['catalog']);
  assert.equal(doc.status, 'failed');
  assert.equal(doc.sources[0].message, '上游地址不是 HTTPS，已拒绝发送 API Key');
  assert.equal(doc.sources[0].endpoint, 'http://192.0.2.10/v1/models');
});

test('results are kept for a minute, failures that may pass are not', async () => {
  const ok = home('cache-ok', { config: providerConfig(relay.url('bare')) });
  let before = requestsTo('bare').length;
  const docs = await run(ok, ['catalog', 'catalog', 'refresh', 'catalog']);
  assert.deepEqual(docs[1], docs[0]);
  assert.deepEqual(docs[2].models, docs[0].models);
  // The second call is answered from the cache; the forced refresh asks again
  // and its result is kept for the call after it.
  assert.equal(requestsTo('bare').length, before + 2);

  const busy = home('cache-busy', { config: providerConfig(relay.url('unavailable')) });
  before = requestsTo('unavailable').length;
  const failed = await run(busy, ['catalog', 'catalog']);
  assert.equal(failed[0].status, 'failed');
  assert.equal(failed[0].sources[0].message, 'HTTP 503');
  assert.equal(requestsTo('unavailable').length, before + 2);

  // An answer that will not change by asking again (401) is kept like a success.
  const denied = home('cache-denied', { config: providerConfig(relay.url('unauthorized')) });
  before = requestsTo('unauthorized').length;
  await run(denied, ['catalog', 'catalog']);
  assert.equal(requestsTo('unauthorized').length, before + 1);
});

test('Codex files the probe cannot use', async () => {
  const cases = [
    { name: 'no-config', config: undefined, status: 'missing' },
    { name: 'bad-toml', config: 'model_provider = "fake"\n[model_providers.fake\nbase_url = "x"\n', status: 'failed', message: /^config\.toml 不是有效的 TOML：/ },
    { name: 'two-tables', config: `[model_providers.a]\nbase_url = "${relay.url('data')}"\n[model_providers.b]\nbase_url = "${relay.url('data')}"\n`, status: 'not_configured' },
    { name: 'builtin-provider', config: 'model_provider = "openai"\n', status: 'not_configured', provider: 'openai' },
    { name: 'top-level-base-url', config: `model_provider = "fake"\nbase_url = "${relay.url('data')}"\n`, status: 'not_configured' },
  ];
  for (const c of cases) {
    const h = home(c.name, { config: c.config });
    const [doc] = await run(h, ['catalog']);
    assert.equal(doc.status, c.status, `${c.name}: ${JSON.stringify(doc)}`);
    assert.deepEqual(doc.models, []);
    assert.deepEqual(doc.sources, [], c.name);
    if (c.message) assert.match(doc.message, c.message);
    if (c.provider) assert.equal(doc.provider_name, c.provider);
  }
  // A provider written as a dotted table is a provider like any other.
  const dotted = home('dotted', { config: `model_provider = "d"\nmodel_providers.d.base_url = "${relay.url('single')}"\n` });
  const [doc] = await run(dotted, ['catalog']);
  assert.deepEqual(doc.models, ['only-model']);
});

test('a relay profile without a model list shows the upstream list as live', async () => {
  const url = relay.url('data');
  const h = home('relay-live', {
    config: providerConfig(url),
    settings: {
      vandrelOnboardingCompleted: true,
      relayProfiles: [{ id: 'r1', name: 'Relay one', relayMode: 'mixedApi', protocol: 'responses', upstreamBaseUrl: url, modelList: '' }],
      activeRelayId: 'r1',
      relayProfilesEnabled: true,
      activeSelection: { kind: 'relay', profileId: 'r1' },
    },
  });
  const [doc] = await run(h, ['catalog']);
  assert.equal(doc.status, 'ok');
  assert.equal(doc.refresh_status, 'live');
  assert.equal(doc.refresh_source, 'upstream_models_api');
  assert.equal(doc.custom_models_enabled, true);
  assert.deepEqual(doc.custom_provider_labels, ['Relay one']);
});
