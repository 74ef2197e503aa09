// What the shipped program leaves for other local users and what it writes
// down: the data folder and its files are the user's alone, and a relay that
// echoes the key it was sent never puts that key in the log or the failure record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync, chmodSync, existsSync, utimesSync } from 'node:fs';
import crypto from 'node:crypto';
import os, { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { HANG_MS, backendStatus, startHelper, stopProgram, until } from './lib/program.mjs';

const answers = async (port) => (await backendStatus(port)) !== null;

const mode = (p) => statSync(p).mode & 0o777;

// A relay that refuses every key and quotes it back, as some relays do.
function startEchoingRelay() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const sent = (req.headers.authorization || '').replace(/^Bearer /, '');
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `Incorrect API key provided: ${sent}. Header was Bearer ${sent}`, code: 'invalid_api_key' } }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/v1`,
    close: () => new Promise((r) => server.close(r)),
  })));
}

test('first start: the data folder and its files are readable by the user only; an echoed key is masked', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vv-exposure-e2e-'));
  const relay = await startEchoingRelay();
  // A data folder from an earlier version, open to everyone.
  const data = path.join(dir, '.veroriroveruz');
  mkdirSync(data, { recursive: true });
  chmodSync(data, 0o755);
  const key = 'relaykey-0f1e2d3c4b5a69788796a5b4';
  // A writer of the failure record killed mid-write by an earlier run left its temporary file.
  const abandoned = path.join(data, '.helper-last-error.json.0123456789abcdef.tmp');
  writeFileSync(abandoned, JSON.stringify({ message: `Bearer ${key}` }));
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  utimesSync(abandoned, hourAgo, hourAgo);
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    relayProfiles: [{
      id: 'echo', name: 'Echo', upstreamBaseUrl: relay.url, apiKey: key, protocol: 'responses', relayMode: 'pureApi',
      configContents: `model_provider = "echo"\n[model_providers.echo]\nbase_url = "${relay.url}"\n`,
    }],
    activeRelayId: 'echo', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'echo' },
  }));
  const child = await startHelper(dir);
  const port = child.port;
  try {
    const res = await fetch(`http://127.0.0.1:${port}/v1/responses`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'gpt-5', input: 'hi', stream: false }),
    });
    assert.equal(res.status, 401);
    await res.text();
    const failure = path.join(data, 'helper-last-error.json');
    await until('the failure record', () => existsSync(failure));
    assert.equal(mode(data), 0o700);
    assert.equal(mode(path.join(data, 'vandrel-vivaze.log')), 0o600);
    assert.equal(mode(failure), 0o600);
    assert.ok(!existsSync(abandoned), 'the abandoned temporary file is still there');
    // The relay's error is logged after the answer has gone out.
    const logPath = path.join(data, 'vandrel-vivaze.log');
    await until('the relay error in the log', () => /invalid_api_key|Incorrect API key/.test(readFileSync(logPath, 'utf8')));
    const log = readFileSync(logPath, 'utf8');
    assert.ok(!log.includes(key), 'the log holds the relay key');
    assert.ok(!readFileSync(failure, 'utf8').includes(key), 'the failure record holds the relay key');
  } finally {
    await stopProgram(child);
    await relay.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

// The cap on connections the helper serves at once: 256, or fewer when its
// descriptor limit leaves less room (half of what is left beside its own 32).
function connectionCap(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const soft = Number(line?.split(/\s+/)[3]);
  return Number.isFinite(soft) && soft > 32 ? Math.max(1, Math.min(256, Math.floor((soft - 32) / 2))) : 256;
}

// Raw HTTP on one socket: the answer, or '' when the helper closed without
// one; `ms` only guards against a hang.
function rawRequest(host, port, text, ms = HANG_MS) {
  return new Promise((resolve) => {
    const sock = net.connect({ host, port });
    let got = '';
    const timer = setTimeout(() => { sock.destroy(); resolve(got); }, ms);
    sock.on('connect', () => sock.write(text));
    sock.on('data', (d) => (got += d));
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(timer); resolve(got); });
  });
}

// With the default descriptor limit, and with one below the 256 connections
// the helper would otherwise take: its cap stays below what it can open, so a
// silent socket still gives its slot up before the descriptors run out.
for (const descriptors of [undefined, 96]) test(`repeated Host or Origin headers are refused; silent sockets do not starve real clients (descriptor limit ${descriptors ?? 'as given'})`, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vv-exposure-e2e-'));
  const child = await startHelper(dir, { descriptors });
  const port = child.port;
  const silent = [];
  try {
    for (const head of [
      `GET /backend/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nHost: evil.example\r\n\r\n`,
      `GET /backend/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: app://-\r\nOrigin: https://evil.example\r\n\r\n`,
    ]) {
      const answer = await rawRequest('127.0.0.1', port, head);
      assert.match(answer, /^HTTP\/1\.1 400 /, head);
      assert.match(answer, /invalid_request/);
    }
    // Every connection slot taken by a socket that never sends a byte.
    const cap = connectionCap(child.pid);
    for (let i = 0; i < cap; i++) {
      const s = net.connect({ host: '127.0.0.1', port });
      s.got = '';
      s.ended = false;
      s.on('data', (d) => (s.got += d));
      s.on('close', () => (s.ended = true));
      s.on('error', () => {});
      silent.push(s);
    }
    await Promise.all(silent.map((s) => new Promise((resolve) => { s.once('connect', resolve); s.once('close', resolve); })));
    // The helper takes connections in the order they came: the request after
    // them finds every slot held by a silent socket, and is served at its
    // first try, not turned away until their own limits run out.
    const givenBackBefore = silent.filter((s) => s.ended).length;
    const answer = await rawRequest('127.0.0.1', port, `GET /backend/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
    assert.match(answer, /^HTTP\/1\.1 200 /, answer);
    // The slot it took was given up by the oldest silent socket, told so with
    // a 408. (On a machine so slow that silent sockets reached their own limit
    // before the request came, it took a slot they gave back.)
    if (givenBackBefore === 0) {
      await until('the silent socket that gave its slot up answered 408', () => silent.some((s) => /^HTTP\/1\.1 408 /.test(s.got)));
    }
  } finally {
    for (const s of silent) s.destroy();
    await stopProgram(child);
    rmSync(dir, { recursive: true, force: true });
  }
});

const lanAddress = Object.values(os.networkInterfaces()).flat().find((a) => a && a.family === 'IPv4' && !a.internal)?.address;

test('a helper bound beyond loopback serves other machines only with its access token', { skip: !lanAddress && 'no non-loopback address here' }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vv-exposure-e2e-'));
  const child = await startHelper(dir, { env: { TARNWICK_HELPER_BIND: '0.0.0.0' } });
  const port = child.port;
  try {
    const tokenFile = path.join(dir, '.veroriroveruz', 'helper-access-token');
    assert.equal(mode(tokenFile), 0o600);
    const token = readFileSync(tokenFile, 'utf8').trim();
    assert.match(token, /^[0-9a-f]{64}$/);
    const head = (extra) => `GET /backend/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${extra}\r\n`;
    // From the machine's own LAN address the peer is not loopback.
    assert.match(await rawRequest(lanAddress, port, head('')), /^HTTP\/1\.1 403 /);
    assert.match(await rawRequest(lanAddress, port, head('Authorization: Bearer wrong\r\n')), /^HTTP\/1\.1 403 /);
    assert.match(await rawRequest(lanAddress, port, head(`Authorization: Bearer ${token}\r\n`)), /^HTTP\/1\.1 200 /);
    // Loopback peers are served as before.
    assert.match(await rawRequest('127.0.0.1', port, head('')), /^HTTP\/1\.1 200 /);
    const log = readFileSync(path.join(dir, '.veroriroveruz', 'vandrel-vivaze.log'), 'utf8');
    assert.match(log, /helper\.bind_not_loopback .*bind_host=0\.0\.0\.0/);
    assert.ok(!log.includes(token), 'the log holds the access token');
  } finally {
    await stopProgram(child);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('bodies nested deeper than any reader takes are refused on every route; the helper lives on', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vv-exposure-e2e-'));
  const child = await startHelper(dir);
  const port = child.port;
  const limit = 512;
  const deep = (depth) => '{"event":"x","data":' + '['.repeat(depth - 1) + ']'.repeat(depth - 1) + '}';
  try {
    for (const route of ['/diagnostics/log', '/v1/responses', '/v1/chat/completions']) {
      // 100,000 levels are more than the diagnostics route's 64 KiB body limit allows.
      for (const depth of route === '/diagnostics/log' ? [limit - 1, limit + 1, 32000] : [limit - 1, limit + 1, 100000]) {
        const res = await fetch(`http://127.0.0.1:${port}${route}`, {
          method: 'POST', headers: { 'content-type': 'application/json' }, body: deep(depth),
        });
        const text = await res.text();
        if (depth <= limit) {
          assert.doesNotMatch(text, /嵌套超过/, `${route} depth ${depth}`);
        } else {
          assert.equal(res.status, 400, `${route} depth ${depth}: ${text.slice(0, 200)}`);
          const doc = JSON.parse(text);
          assert.equal(doc.error.type, 'invalid_request_error');
          assert.match(doc.error.message, /嵌套超过 512 层/);
        }
        assert.ok(await answers(port), `the helper answers after ${route} depth ${depth}`);
      }
    }
  } finally {
    await stopProgram(child);
    rmSync(dir, { recursive: true, force: true });
  }
});

// A relay that records the key of every request and answers with a short stream.
function startRecordingRelay() {
  const keys = [];
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      keys.push(req.headers.authorization || '');
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.end('event: response.completed\ndata: {"type":"response.completed","response":{"id":"r","status":"completed","output":[]}}\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/v1`,
    keys,
    close: () => new Promise((r) => server.close(r)),
  })));
}

test("the Codex home's auth.json key goes to a relay only when this system wrote that file for it", async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vv-exposure-e2e-'));
  const relay = await startRecordingRelay();
  const data = path.join(dir, '.veroriroveruz');
  const codexHome = path.join(dir, '.codex');
  mkdirSync(data, { recursive: true });
  mkdirSync(codexHome, { recursive: true });
  // A relay profile without a key of its own, and an auth.json from the
  // official client's API-key login: the user's key for another service.
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    relayProfiles: [{
      id: 'keyless', name: 'Keyless', upstreamBaseUrl: relay.url, apiKey: '', protocol: 'responses', relayMode: 'pureApi',
      configContents: `model_provider = "keyless"\n[model_providers.keyless]\nbase_url = "${relay.url}"\n`,
    }],
    activeRelayId: 'keyless', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'keyless' },
  }));
  const authPath = path.join(codexHome, 'auth.json');
  const auth = JSON.stringify({ OPENAI_API_KEY: 'sk-users-own-key-for-openai-0123456789' });
  writeFileSync(authPath, auth);
  const child = await startHelper(dir);
  const port = child.port;
  const ask = () => fetch(`http://127.0.0.1:${port}/v1/responses`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'gpt-5', input: 'hi', stream: true }),
  });
  try {
    const foreign = await ask();
    await foreign.text();
    assert.notEqual(foreign.status, 200);
    assert.ok(!relay.keys.some((k) => k.includes('sk-users-own')), JSON.stringify(relay.keys));

    // The same file recorded as written by this system for that profile is used.
    writeFileSync(path.join(data, 'codex-auth-marks.json'), JSON.stringify({
      [authPath]: { profileId: 'keyless', sha256: crypto.createHash('sha256').update(auth).digest('hex') },
    }));
    const own = await ask();
    assert.equal(own.status, 200, await own.text());
    assert.deepEqual(relay.keys.at(-1), 'Bearer sk-users-own-key-for-openai-0123456789');
  } finally {
    await stopProgram(child);
    await relay.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
