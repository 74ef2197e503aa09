// The real Codex command-line client reading the model catalogue and models
// cache that the launcher writes (through the program's own ports, so with the model
// catalogue's own rules): it must accept them, pick the catalogue's entry for
// the model it is asked for, and keep accepting them after a forced refresh
// of the page's catalogue rewrote the file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startRecordingRelay, startCatalogRelay } from './fakes/catalog-relays.mjs';
import { HANG_MS, runCodex as codexExec } from './lib/program.mjs';

const tool = path.join(process.env.VV_TOOLS_DIR ?? '.', 'vvtool_catalog');

let root;
let home;
let codexHome;
let alpha;
let lists;

function env() {
  const e = { ...process.env, HOME: home, CODEX_HOME: codexHome, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '' };
  delete e.OPENAI_API_KEY;
  return e;
}

function vv(steps) {
  return new Promise((resolve, reject) => {
    execFile(tool, steps, { env: env(), encoding: 'utf8', timeout: HANG_MS }, (err, stdout, stderr) => {
      if (err) reject(new Error(`vvtool_catalog ${steps}: ${err.message}\n${stdout}${stderr}`));
      else resolve(stdout.trim().split('\n').map((l) => JSON.parse(l)));
    });
  });
}

function runCodex(args) {
  return codexExec(['--skip-git-repo-check', ...args], { env: env(), cwd: root });
}

function writeSettings() {
  const doc = {
    vandrelOnboardingCompleted: true,
    relayProfiles: [
      {
        id: 'alpha', name: 'Relay alpha', relayMode: 'mixedApi', officialMixApiKey: true, protocol: 'responses',
        upstreamBaseUrl: alpha.url,
        configContents: `model_provider = "alpha"\n\n[model_providers.alpha]\nbase_url = "${alpha.url}"\n`,
        authContents: JSON.stringify({ OPENAI_API_KEY: 'sk-alpha-key-123456' }),
        modelList: 'gpt-alpha[200k]\ngpt-alpha-mini',
        modelAliases: JSON.stringify({ 'gpt-alpha-mini': 'Alpha Mini' }),
        modelAutoCompact: JSON.stringify({ 'gpt-alpha': '80%' }),
      },
      {
        id: 'team.beta', name: 'Relay beta', relayMode: 'pureApi', protocol: 'chatCompletions',
        upstreamBaseUrl: lists.url('data'), baseUrl: `${lists.url('data')}/`,
        modelList: 'gpt-alpha-mini\nbeta-large[128k]',
      },
    ],
    activeRelayId: 'alpha',
    relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: 'alpha' },
  };
  writeFileSync(path.join(home, '.veroriroveruz', 'settings.json'), JSON.stringify(doc, null, 2));
}

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), 'vv-catalog-codex-'));
  home = path.join(root, 'home');
  codexHome = path.join(home, '.codex');
  mkdirSync(codexHome, { recursive: true });
  mkdirSync(path.join(home, '.veroriroveruz'), { recursive: true });
  alpha = await startRecordingRelay('Alpha relay answering');
  lists = await startCatalogRelay();
  writeSettings();
});

after(async () => {
  await alpha?.close();
  await lists?.close();
  rmSync(root, { recursive: true, force: true });
});

const readJson = (...p) => JSON.parse(readFileSync(path.join(codexHome, ...p), 'utf8'));

test('Codex accepts the catalogue the launcher wrote and uses its entry', async () => {
  const [applied] = await vv(['apply']);
  assert.deepEqual(applied, { applied: true });
  const config = readFileSync(path.join(codexHome, 'config.toml'), 'utf8');
  assert.match(config, /^model_catalog_json = "model-catalogs\/alpha\.json"$/m);
  const catalog = readJson('model-catalogs', 'alpha.json');
  assert.deepEqual(catalog.models.map((m) => m.slug), ['gpt-alpha', 'gpt-alpha-mini', 'gpt-alpha-mini@team.beta', 'beta-large']);
  const [own, mini, routedMini, large] = catalog.models;
  assert.equal(own.context_window, 200000);
  assert.equal(own.auto_compact_token_limit, 160000);
  assert.equal(mini.display_name, 'Alpha Mini');
  assert.equal(routedMini.display_name, 'Relay beta / gpt-alpha-mini');
  assert.equal(large.description, `自定义供应商 · Relay beta · ${lists.url('data')}`);
  assert.equal(large.context_window, 128000);
  assert.equal(large.base_instructions, '');
  assert.ok(own.base_instructions.length > 200, 'the built-in template carries instructions');
  // The models cache lists the models reached through the helper.
  const cache = readJson('models_cache.json');
  assert.deepEqual(cache.models.map((m) => m.slug), ['gpt-alpha-mini@team.beta', 'beta-large']);

  const { code, out, err } = await runCodex(['-m', 'gpt-alpha-mini', 'Say something']);
  assert.equal(code, 0, err);
  assert.ok(out.includes('Alpha relay answering'), `stdout: ${out}\nstderr: ${err}`);
  const call = alpha.requests.filter((r) => r.method === 'POST').at(-1);
  assert.equal(call.body.model, 'gpt-alpha-mini');
  assert.equal(call.authorization, 'Bearer sk-alpha-key-123456');
  // Codex took the entry's instructions from the catalogue the launcher wrote.
  const sent = JSON.stringify(call.body);
  assert.ok(sent.includes("You are Codex, a coding agent working in the user's terminal"), sent.slice(0, 400));
});

test('the page catalogue and a forced refresh keep Codex working', async () => {
  const [doc] = await vv(['catalog']);
  assert.equal(doc.status, 'ok');
  assert.equal(doc.refresh_status, 'profile');
  assert.deepEqual(doc.models, ['gpt-alpha', 'gpt-alpha-mini', 'gpt-alpha-mini@team.beta', 'beta-large']);
  // Alpha is reached directly, so only beta's models are custom providers.
  assert.deepEqual(doc.other_relay_models.map((m) => m.id), ['gpt-alpha-mini@team.beta', 'beta-large']);
  assert.equal(doc.model_display_names['beta-large'], 'Relay beta / beta-large');

  const before = readFileSync(path.join(codexHome, 'model-catalogs', 'alpha.json'), 'utf8');
  const [refreshed] = await vv(['refresh']);
  assert.deepEqual(refreshed.models, doc.models);
  const after = readFileSync(path.join(codexHome, 'model-catalogs', 'alpha.json'), 'utf8');
  assert.deepEqual(JSON.parse(after), JSON.parse(before));
  assert.deepEqual(readdirSync(path.join(codexHome, 'model-catalogs')), ['alpha.json']);

  const { code, out, err } = await runCodex(['-m', 'gpt-alpha', 'Say more']);
  assert.equal(code, 0, err);
  assert.ok(out.includes('Alpha relay answering'), `stdout: ${out}\nstderr: ${err}`);
  assert.equal(alpha.requests.filter((r) => r.method === 'POST').at(-1).body.model, 'gpt-alpha');
});
