// The credential envelope against an independent implementation: Node's own
// crypto writes files the C++ store must read, and reads the files the C++
// store writes. Also the faults a peer may produce: a tampered tag, a wrong
// format tag, Base64 that a lenient decoder accepts but the format refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

const tool = path.join(process.env.VV_TOOLS_DIR ?? '', 'vvtool_creds_envelope');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-creds-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// Key material of this test's own, of the lengths the formats define.
function ascii(n) {
  const chars = 'abcdefghijklmnopqrstuvwxyz0123456789-.:/';
  let s = '';
  for (const b of crypto.randomBytes(n)) s += chars[b % chars.length];
  return s;
}
const formats = {
  'vandrel-vivaze-credentials': { keyLabel: ascii(46), applicationId: ascii(58) },
  'tarnwick-credentials': { keyLabel: ascii(45), applicationId: ascii(59) },
};
const keysFile = path.join(dir, 'keys.json');
fs.writeFileSync(keysFile, JSON.stringify(formats, null, 2));
const env = { ...process.env, VANDREL_CREDENTIAL_KEYS_FILE: keysFile };

function run(command, store, input) {
  const r = spawnSync(tool, [command, store], { input: input ?? '', env, encoding: 'utf8' });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.trim() };
}

function keyFor(format, salt) {
  const f = formats[format];
  return crypto.createHash('sha256').update(Buffer.from(f.keyLabel, 'ascii')).update(salt)
    .update(Buffer.from(f.applicationId, 'ascii')).digest();
}

function nodeEncrypt(payloadText, format = 'vandrel-vivaze-credentials') {
  const salt = crypto.randomBytes(16);
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', keyFor(format, salt), nonce);
  c.setAAD(Buffer.from(formats[format].applicationId, 'ascii'));
  const body = Buffer.concat([c.update(payloadText, 'utf8'), c.final(), c.getAuthTag()]);
  return {
    format,
    version: 1,
    keyDerivation: { name: 'sha256-app-key', salt: salt.toString('base64') },
    cipher: { name: 'aes-256-gcm', nonce: nonce.toString('base64') },
    ciphertext: body.toString('base64'),
  };
}

function nodeDecrypt(envelope) {
  const salt = Buffer.from(envelope.keyDerivation.salt, 'base64');
  const nonce = Buffer.from(envelope.cipher.nonce, 'base64');
  const data = Buffer.from(envelope.ciphertext, 'base64');
  const d = crypto.createDecipheriv('aes-256-gcm', keyFor(envelope.format, salt), nonce);
  d.setAAD(Buffer.from(formats[envelope.format].applicationId, 'ascii'));
  d.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]).toString('utf8');
}

const payload = {
  sessions: { 'vandrel:https://console.vandrel.ai': 'vdt_0123abcd', b: '' },
  apiKeys: { 'relay-2': 'sk-2', 'relay-1': ' sk-1 ' },
  customApiKeys: { c1: { name: '我的', masked: 'sk-…89', apiKey: 'sk-c-0123456789', updatedAtMs: 1740816550123 } },
  officialAuths: { acct: { label: null, authContents: '{\n  "tokens": {}\n}\n', updatedAtMs: 1 } },
  removedOfficialAuths: { gone: 18 },
};
// The compact form the store writes: maps in ascending byte order.
function sortedCompact(p) {
  const sort = (o) => Object.fromEntries(Object.keys(o).sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b)))).map((k) => [k, o[k]]));
  return JSON.stringify({
    sessions: sort(p.sessions), apiKeys: sort(p.apiKeys), customApiKeys: sort(p.customApiKeys),
    officialAuths: sort(p.officialAuths), removedOfficialAuths: sort(p.removedOfficialAuths),
  });
}

test('C++ reads what Node writes, in both formats', () => {
  for (const format of Object.keys(formats)) {
    const store = path.join(dir, `node-${format}.enc`);
    fs.writeFileSync(store, JSON.stringify(nodeEncrypt(JSON.stringify(payload), format), null, 2));
    const r = run('decrypt', store);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, sortedCompact(payload));
  }
});

test('Node reads what C++ writes, in the exact written form', () => {
  const store = path.join(dir, 'cpp.enc');
  const w = run('encrypt', store, JSON.stringify(payload));
  assert.equal(w.status, 0, w.stderr);
  const text = fs.readFileSync(store, 'utf8');
  const envelope = JSON.parse(text);
  assert.equal(text, JSON.stringify(envelope, null, 2)); // two spaces, one member a line, no final newline
  assert.deepEqual(Object.keys(envelope), ['format', 'version', 'keyDerivation', 'cipher', 'ciphertext']);
  assert.deepEqual(Object.keys(envelope.keyDerivation), ['name', 'salt']);
  assert.deepEqual(Object.keys(envelope.cipher), ['name', 'nonce']);
  assert.equal(envelope.format, 'vandrel-vivaze-credentials');
  const salt = Buffer.from(envelope.keyDerivation.salt, 'base64');
  const nonce = Buffer.from(envelope.cipher.nonce, 'base64');
  assert.equal(salt.length, 16);
  assert.equal(nonce.length, 12);
  assert.equal(envelope.keyDerivation.salt, salt.toString('base64')); // canonical, padded
  for (const b of [salt, nonce]) {
    assert.equal(b[6] >> 4, 4);
    assert.equal(b[8] >> 6, 2);
  }
  assert.equal(nodeDecrypt(envelope), sortedCompact(payload));
  assert.equal(fs.statSync(store).mode & 0o777, 0o600);
  // And back: C++ reads its own file after Node has seen it.
  assert.equal(run('decrypt', store).stdout, sortedCompact(payload));
});

test('a tampered tag, a wrong format and non-canonical Base64 are refused', () => {
  const good = nodeEncrypt(JSON.stringify(payload));
  const store = path.join(dir, 'faulty.enc');
  const check = (envelope, message) => {
    fs.writeFileSync(store, JSON.stringify(envelope, null, 2));
    const r = run('decrypt', store);
    assert.equal(r.status, 1);
    assert.ok(r.stderr.startsWith(message), `${r.stderr} does not start with ${message}`);
  };
  const body = Buffer.from(good.ciphertext, 'base64');
  body[body.length - 1] ^= 0x01;
  check({ ...good, ciphertext: body.toString('base64') }, '加密凭据文件已损坏或与当前版本不兼容');
  check({ ...good, format: 'tarnwick-credentials' }, '加密凭据文件已损坏或与当前版本不兼容');
  check({ ...good, format: 'Vandrel-Vivaze-Credentials' },
    '不支持的加密凭据文件格式：Vandrel-Vivaze-Credentials（仅支持 vandrel-vivaze-credentials / tarnwick-credentials）');

  // Node's lenient decoder takes these to the same bytes; the format does not.
  const salt = good.keyDerivation.salt;
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const spareBits = salt.slice(0, 21) + alphabet[alphabet.indexOf(salt[21]) | 1] + '==';
  assert.deepEqual(Buffer.from(spareBits, 'base64'), Buffer.from(salt, 'base64'));
  check({ ...good, keyDerivation: { ...good.keyDerivation, salt: spareBits } }, '加密凭据文件 salt 编码无效');
  check({ ...good, keyDerivation: { ...good.keyDerivation, salt: salt.replace(/=+$/, '') } }, '加密凭据文件 salt 编码无效');
  check({ ...good, cipher: { ...good.cipher, nonce: good.cipher.nonce.slice(0, 8) + '\n' + good.cipher.nonce.slice(8) } },
    '加密凭据文件 nonce 编码无效');
  check({ ...good, ciphertext: good.ciphertext.replace(/\+/g, '-').replace(/\//g, '_') + (/[+/]/.test(good.ciphertext) ? '' : '-AAA') },
    '加密凭据文件 ciphertext 编码无效');
  // A Node-written payload that lacks `sessions` decrypts but is not a payload.
  check(nodeEncrypt('{"apiKeys":{}}'), '解密后的凭据内容无效');
});
