// The helper server as real clients see it: Node's fetch against the running
// program, and a browser-like page origin that must be refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

let child;
let port;
let home;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-helper-e2e-'));
  const wanted = await freePort();
  child = spawn(path.join(process.env.VV_TOOLS_DIR, 'vvtool_helper_serve'), ['--port', String(wanted)], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: '' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`helper exited with ${code}`)));
  });
});

after(async () => {
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
  rmSync(home, { recursive: true, force: true });
});

test('/backend/status answers the status document', async () => {
  const res = await fetch(`http://127.0.0.1:${port}/backend/status`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
  assert.equal(res.headers.get('access-control-allow-origin'), null);
  const doc = await res.json();
  assert.equal(doc.status, 'ok');
  assert.equal(doc.transport, 'http-helper');
  assert.equal(doc.localService.port, port);
  assert.equal(doc.localService.listening, true);
});

test('a POST with a JSON body through localhost', async () => {
  const res = await fetch(`http://localhost:${port}/diagnostics/log`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ event: 'e2e/check' }),
  }).catch(() => fetch(`http://127.0.0.1:${port}/diagnostics/log`, {
    method: 'POST', body: JSON.stringify({ event: 'e2e/check' }),
  }));
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), { status: 'ok', message: '日志已记录' });
});

test('a foreign page origin is refused, the helper own origin is allowed', async () => {
  const foreign = await fetch(`http://127.0.0.1:${port}/backend/status`, {
    headers: { origin: 'https://evil.example' },
  });
  assert.equal(foreign.status, 403);
  const own = `http://127.0.0.1:${port}`;
  const preflight = await fetch(`http://127.0.0.1:${port}/backend/status`, {
    method: 'OPTIONS',
    headers: { origin: own, 'access-control-request-method': 'POST' },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers.get('access-control-allow-origin'), own);
});

test('model routes answer 502 while no proxy is wired', async () => {
  const res = await fetch(`http://127.0.0.1:${port}/v1/responses`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'gpt-5', input: 'hi', stream: true }),
  });
  assert.equal(res.status, 502);
  const body = await res.json();
  assert.equal(body.error.type, 'unknown');
});

test('a DNS-rebound host name is refused', async () => {
  const answer = await new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.write('GET /backend/status HTTP/1.1\r\nHost: attacker.example\r\n\r\n');
    });
    let data = '';
    sock.on('data', (d) => { data += d; });
    sock.on('end', () => resolve(data));
  });
  assert.equal(answer, 'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
});
