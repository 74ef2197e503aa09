// The official-login stash with an auth.json that the real Codex client wrote:
// the stored text comes back byte for byte, and the store stays readable by an
// independent implementation of the envelope.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

const tool = path.join(process.env.VV_TOOLS_DIR ?? '', 'vvtool_creds_envelope');
const codex = path.join(process.env.VV_SOURCE_DIR ?? '.', 'tests', 'e2e', 'node_modules', '.bin', 'codex');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-creds-codex-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

const formats = {
  'vandrel-vivaze-credentials': { keyLabel: 'k'.repeat(46), applicationId: 'a'.repeat(58) },
  'tarnwick-credentials': { keyLabel: 'l'.repeat(45), applicationId: 'b'.repeat(59) },
};
const keysFile = path.join(dir, 'keys.json');
fs.writeFileSync(keysFile, JSON.stringify(formats));
const env = { ...process.env, VANDREL_CREDENTIAL_KEYS_FILE: keysFile };

function nodeDecrypt(envelope) {
  const f = formats[envelope.format];
  const salt = Buffer.from(envelope.keyDerivation.salt, 'base64');
  const key = crypto.createHash('sha256').update(f.keyLabel).update(salt).update(f.applicationId).digest();
  const data = Buffer.from(envelope.ciphertext, 'base64');
  const d = crypto.createDecipheriv('aes-256-gcm', key, Buffer.from(envelope.cipher.nonce, 'base64'));
  d.setAAD(Buffer.from(f.applicationId));
  d.setAuthTag(data.subarray(data.length - 16));
  return JSON.parse(Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]).toString('utf8'));
}

test('an auth.json written by Codex is stashed and read back unchanged', () => {
  const home = path.join(dir, 'codex-home');
  fs.mkdirSync(home);
  const login = spawnSync(codex, ['login', '--with-api-key'], {
    input: 'sk-e2e-0123456789\n', env: { ...process.env, CODEX_HOME: home }, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(login.status, 0, login.stderr);
  const auth = fs.readFileSync(path.join(home, 'auth.json'));
  assert.match(auth.toString('utf8'), /sk-e2e-0123456789/);

  const store = path.join(dir, 'credentials.enc');
  let r = spawnSync(tool, ['stash', store, ' acct-1 ', ' 工作 '], { input: auth, env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  r = spawnSync(tool, ['stash', store, 'acct-2'], { input: auth, env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);

  const payload = nodeDecrypt(JSON.parse(fs.readFileSync(store, 'utf8')));
  assert.deepEqual(Object.keys(payload.officialAuths), ['acct-1', 'acct-2']);
  assert.equal(payload.officialAuths['acct-1'].authContents, auth.toString('utf8'));
  assert.equal(payload.officialAuths['acct-1'].label, '工作');
  assert.equal(payload.officialAuths['acct-2'].label, null);
  assert.ok(Math.abs(payload.officialAuths['acct-1'].updatedAtMs - Date.now()) < 60000);
  assert.deepEqual(payload.sessions, {});

  // A blank account or auth text is refused before the store is touched.
  const before = fs.readFileSync(store);
  r = spawnSync(tool, ['stash', store, '  '], { input: auth, env, encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.equal(r.stderr.trim(), '暂存官网登录态需要有效的账号标识');
  r = spawnSync(tool, ['stash', store, 'acct-3'], { input: ' \n\t\r\n', env, encoding: 'utf8' });
  assert.equal(r.stderr.trim(), '暂存官网登录态需要非空的 auth.json 内容');
  assert.deepEqual(fs.readFileSync(store), before);
});
