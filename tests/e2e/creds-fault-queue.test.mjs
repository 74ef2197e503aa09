// The fault queue as the manager program sees it: a peer that holds
// fault-queue.lock with flock(1) makes the launcher wait, the peer's own edit
// under the lock survives, the file is the compact shared format, and the
// token hash comes from a credential store that Node's crypto wrote.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';

import { exitOf, freePort, startProgram } from './lib/program.mjs';

const tool = path.join(process.env.VV_TOOLS_DIR ?? '', 'vvtool_creds_fault');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-creds-fault-'));
process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));
const dataDir = path.join(home, '.veroriroveruz');
const queueFile = path.join(dataDir, 'fault-queue.json');
const lockFile = path.join(dataDir, 'fault-queue.lock');

const formats = {
  'vandrel-vivaze-credentials': { keyLabel: 'c'.repeat(46), applicationId: 'd'.repeat(58) },
  'tarnwick-credentials': { keyLabel: 'e'.repeat(45), applicationId: 'f'.repeat(59) },
};
const keysFile = path.join(home, 'keys.json');
fs.writeFileSync(keysFile, JSON.stringify(formats));
// A home of the test's own; nothing else that chooses folders or the service address.
const env = { ...process.env, HOME: home, VANDREL_CREDENTIAL_KEYS_FILE: keysFile };
for (const v of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'CODEX_HOME', 'VANDREL_TEST_INSTANCE_ROOT', 'TARNWICK_SERVICE_BASE_URL']) delete env[v];

function writeStore(sessions) {
  const f = formats['vandrel-vivaze-credentials'];
  const salt = crypto.randomBytes(16);
  const nonce = crypto.randomBytes(12);
  const key = crypto.createHash('sha256').update(f.keyLabel).update(salt).update(f.applicationId).digest();
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(Buffer.from(f.applicationId));
  const body = Buffer.concat([c.update(JSON.stringify({ sessions }), 'utf8'), c.final(), c.getAuthTag()]);
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'credentials.enc'), JSON.stringify({
    format: 'vandrel-vivaze-credentials', version: 1,
    keyDerivation: { name: 'sha256-app-key', salt: salt.toString('base64') },
    cipher: { name: 'aes-256-gcm', nonce: nonce.toString('base64') },
    ciphertext: body.toString('base64'),
  }, null, 2));
}

function queueFault(code, osError) {
  const args = osError === undefined ? [code] : [code, String(osError)];
  const r = spawnSync(tool, args, { env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// Runs `script` (sh) while holding the queue's lock with flock(1); resolves when it ends.
function underLock(script) {
  fs.mkdirSync(dataDir, { recursive: true });
  const child = spawn('flock', ['-x', lockFile, 'sh', '-c', `touch "${lockFile}.held"; ${script}`], { stdio: 'inherit' });
  return {
    held: async () => { while (!fs.existsSync(`${lockFile}.held`)) await new Promise((r) => setTimeout(r, 20)); },
    done: new Promise((resolve) => child.on('exit', (status) => { fs.rmSync(`${lockFile}.held`, { force: true }); resolve(status); })),
  };
}

test('a report written while a peer holds the lock waits for it, in the shared format', async () => {
  const token = 'vdsk_at_e2e-token-0123';
  writeStore({ 'vandrel:https://console.vandrel.ai': token, other: 'x' });

  // The peer seeds the queue under the lock and keeps it for a while.
  const seed = JSON.stringify({ pending: [], sent: ['1999-01-01:codex_helper:anonymous'], extra: 1 });
  const peer = underLock(`printf '%s' '${seed}' > "${queueFile}"; sleep 1.5`);
  await peer.held();
  const started = Date.now();
  const writer = spawn(tool, ['codex_launch', '-13'], { env, stdio: 'inherit' });
  const writerDone = new Promise((resolve) => writer.on('exit', resolve));
  assert.equal(await writerDone, 0);
  const waited = Date.now() - started;
  assert.equal(await peer.done, 0);
  assert.ok(waited >= 1000, `the launcher did not wait for the lock (${waited} ms)`);

  const text = fs.readFileSync(queueFile, 'utf8');
  const queue = JSON.parse(text);
  assert.equal(text, JSON.stringify(queue)); // compact, no white space
  assert.deepEqual(Object.keys(queue), ['pending', 'sent']);
  assert.deepEqual(queue.sent, []); // other days' keys pruned; unknown keys not written back
  assert.equal(queue.pending.length, 1);
  const fault = queue.pending[0];
  assert.deepEqual(Object.keys(fault), ['id', 'code', 'occurredAt', 'day', 'tokenHash', 'osError', 'diagnosticLog']);
  assert.match(fault.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(fault.code, 'codex_launch');
  assert.match(fault.occurredAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const day = new Date(Date.parse(fault.occurredAt) + 8 * 3600 * 1000).toISOString().slice(0, 10);
  assert.equal(fault.day, day);
  assert.equal(fault.tokenHash, crypto.createHash('sha256').update(token).digest('hex'));
  assert.equal(fault.osError, -13);
  assert.equal(fault.diagnosticLog, null);
});

// Goes on from the queue the first test left.
test('a key the peer marked as delivered is not queued again that day', async () => {
  // The peer delivers: moves every pending report's key to `sent`, under the lock.
  const deliver = `node -e '
    const fs = require("fs"); const f = process.argv[1];
    const q = JSON.parse(fs.readFileSync(f, "utf8"));
    q.sent = q.pending.map((p) => p.day + ":" + p.code + ":" + (p.tokenHash ?? "anonymous"));
    q.pending = [];
    fs.writeFileSync(f, JSON.stringify(q));' "${queueFile}"`;
  const peer = underLock(deliver);
  assert.equal(await peer.done, 0);
  queueFault('codex_launch', 1);
  let queue = JSON.parse(fs.readFileSync(queueFile, 'utf8'));
  assert.equal(queue.pending.length, 0);
  assert.equal(queue.sent.length, 1);
  // Another code is a new report; without the token prefix the key is anonymous.
  writeStore({ 'vandrel:https://console.vandrel.ai': 'not-a-desktop-token' });
  queueFault('codex_helper');
  queue = JSON.parse(fs.readFileSync(queueFile, 'utf8'));
  assert.equal(queue.pending.length, 1);
  assert.equal(queue.pending[0].tokenHash, null);
  assert.equal(queue.pending[0].osError, null);
});

// The shipped program, not the tool: a launch that fails while a stuck peer
// keeps the queue's lock ends after the bounded wait, and says why the report
// was given up.
test('the program gives up a report whose lock a peer never lets go', { skip: !process.env.VV_BIN && 'VV_BIN not set' }, async () => {
  const own = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-creds-fault-main-'));
  const data = path.join(own, '.veroriroveruz');
  fs.mkdirSync(data, { recursive: true });
  // No Codex app where the settings point: the launch fails and reports it.
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    vandrelOnboardingCompleted: true, codexAppPath: path.join(own, 'missing', 'ChatGPT.exe'),
  }));
  const lock = path.join(data, 'fault-queue.lock');
  // The peer holds the lock until the test kills it (its process group: flock and the sleep under it).
  const peer = spawn('flock', ['-x', lock, 'sh', '-c', `touch "${lock}.held"; exec sleep 3600`], { stdio: 'ignore', detached: true });
  const ports = await Promise.all([freePort(), freePort()]);
  try {
    while (!fs.existsSync(`${lock}.held`)) await new Promise((r) => setTimeout(r, 20));
    const runEnv = { ...env, HOME: own };
    const began = Date.now();
    const launcher = startProgram(own, ['--background', '--debug-port', String(ports[0]), '--helper-port', String(ports[1])],
      {}, { env: runEnv });
    const { code } = await exitOf(launcher);
    const took = Date.now() - began;
    assert.notEqual(code, 0);
    assert.ok(took >= 4000, `the launcher ended after ${took} ms`);
    // The launcher ended while the peer still held the lock: the bounded wait gave up.
    assert.equal(peer.exitCode, null);
    assert.equal(peer.signalCode, null);
    const log = fs.readFileSync(path.join(data, 'vandrel-vivaze.log'), 'utf8');
    assert.match(log, /fault\.queue_lock_timed_out /);
    assert.ok(!fs.existsSync(path.join(data, 'fault-queue.json')));
  } finally {
    process.kill(-peer.pid, 'SIGKILL');
    fs.rmSync(own, { recursive: true, force: true });
  }
});
