// The Codex home we resolve is the folder the real Codex client uses in the
// same environment: the client logs in with an API key (offline) and we look
// for its auth.json where codex_home_dir points.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

const tool = path.join(process.env.VV_TOOLS_DIR ?? '', 'vvtool_support-paths-codex-home');
const codex = path.join(process.env.VV_SOURCE_DIR ?? '.', 'tests/e2e/node_modules/.bin/codex');

function sandbox() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-codex-home-'));
  const env = { ...process.env, HOME: home };
  for (const k of ['CODEX_HOME', 'VANDREL_TEST_INSTANCE_ROOT', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'LOCALAPPDATA',
                   'ProgramFiles', 'ProgramW6432', 'OPENAI_API_KEY'])
    delete env[k];
  return { home, env, done: () => fs.rmSync(home, { recursive: true, force: true }) };
}

function login(env) {
  const r = spawnSync(codex, ['login', '--with-api-key'], { input: 'sk-vv-e2e-key\n', env, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
}

function resolved(env) {
  const r = spawnSync(tool, [], { env, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

function loginKey(folder) {
  return JSON.parse(fs.readFileSync(path.join(folder, 'auth.json'), 'utf8')).OPENAI_API_KEY;
}

test('with CODEX_HOME both use that folder', () => {
  const s = sandbox();
  try {
    const folder = path.join(s.home, 'codex-home');
    fs.mkdirSync(folder);
    const env = { ...s.env, CODEX_HOME: folder };
    login(env);
    assert.equal(resolved(env), folder);
    assert.equal(loginKey(folder), 'sk-vv-e2e-key');
  } finally {
    s.done();
  }
});

test('without CODEX_HOME both use .codex in the home folder', () => {
  const s = sandbox();
  try {
    login(s.env);
    const folder = resolved(s.env);
    assert.equal(folder, path.join(s.home, '.codex'));
    assert.equal(loginKey(folder), 'sk-vv-e2e-key');
  } finally {
    s.done();
  }
});

test('a test instance replaces the Codex home the client would use', () => {
  const s = sandbox();
  try {
    const data = path.join(s.home, '.veroriroveruz');
    const root = path.join(data, 'instances', 'codex-test');
    for (const d of ['home', 'electron', 'app']) fs.mkdirSync(path.join(root, d), { recursive: true });
    fs.writeFileSync(path.join(root, 'app', 'ChatGPT.exe'), '');
    fs.writeFileSync(path.join(data, 'codex-instance.json'), JSON.stringify({
      appPath: path.join(root, 'app'), codexHome: path.join(root, 'home'), userDataPath: path.join(root, 'electron'),
      debugPort: 9339, helperPort: 57400,
    }));
    const folder = resolved(s.env);
    assert.equal(folder, path.join(root, 'home'));
    login({ ...s.env, CODEX_HOME: folder });
    assert.equal(loginKey(folder), 'sk-vv-e2e-key');

    // A broken description is an error for every user of the Codex home.
    fs.writeFileSync(path.join(data, 'codex-instance.json'), '{"appPath": 1}');
    const r = spawnSync(tool, [], { env: s.env, encoding: 'utf8' });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^Codex 测试实例配置无效，请修复 codex-instance\.json 后重试：Codex 测试实例配置格式错误：/);
  } finally {
    s.done();
  }
});
