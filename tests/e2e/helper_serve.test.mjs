// The helper server as real clients see it: Node's fetch against the running
// program, and a browser-like page origin that must be refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

import { freePort, startTool, stopAndRemove } from './lib/program.mjs';

let child;
let port;
let home;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-helper-e2e-'));
  child = await startTool(home, 'vvtool_helper_serve', ['--port', String(await freePort())], { CODEX_HOME: '' });
  port = child.port;
});

after(async () => {
  await stopAndRemove(home, child);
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
