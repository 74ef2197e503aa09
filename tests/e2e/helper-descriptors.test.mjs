// The shipped program's helper when the machine's descriptors run out: the
// client's connection is taken, the relay's cannot be opened, and the client
// is told that this machine's descriptors are used up (not to check its
// network, proxy and provider address). Once descriptors are free again the
// helper serves as before.
//
// The helper's descriptors are counted in /proc and its soft limit lowered
// with prlimit so that exactly one descriptor number is left: the one the
// accepted client connection takes. Every connection in the test closes after
// its answer (the client's and the relay's), and the test waits for both
// closes before counting, so the count is that of an idle helper.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import path from 'node:path';

import { useRelayProfile } from './fakes/stream-end-relay.mjs';
import { startHelper, stopAndRemove, until } from './lib/program.mjs';

const ANSWER = JSON.stringify({
  id: 'resp_fd', object: 'response', status: 'completed', model: 'fine',
  output: [{ type: 'message', id: 'msg_fd', role: 'assistant', status: 'completed',
    content: [{ type: 'output_text', text: 'Hello there', annotations: [] }] }],
});

let home;
let relay;
let relayClosed = 0;
let helper;
let port;

// A relay that answers every request whole and closes the connection, so the
// helper's transfer library keeps no connection to it.
function startRelay() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end(ANSWER);
    });
  });
  server.on('connection', (socket) => socket.once('close', () => { relayClosed += 1; }));
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// One request on a connection of its own that closes after the answer; the
// answer and a promise of that close.
function post(body) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/v1/responses', agent: false,
      headers: {
        'Content-Type': 'application/json', Authorization: 'Bearer placeholder', Connection: 'close',
        'Content-Length': Buffer.byteLength(body),
      },
    });
    let closed;
    req.on('socket', (socket) => { closed = new Promise((r) => socket.once('close', r)); });
    req.on('response', (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text, closed }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const REQUEST = JSON.stringify({ model: 'fine', input: 'hi' });

// A request that reaches the relay, after which both its connections are closed.
async function servedAndClosed() {
  const before = relayClosed;
  const answer = await post(REQUEST);
  assert.equal(answer.status, 200, answer.text);
  assert.equal(JSON.parse(answer.text).output[0].content[0].text, 'Hello there');
  await answer.closed;
  await until('the relay connection to close', () => relayClosed > before);
}

function openDescriptors(pid) {
  return new Set(readdirSync(`/proc/${pid}/fd`).map(Number));
}

// The soft limit under which exactly `free` descriptor numbers are unused.
function limitLeaving(used, free) {
  let seen = 0;
  for (let n = 0; ; n += 1) {
    if (used.has(n)) continue;
    if (seen === free) return n;
    seen += 1;
  }
}

function setSoftLimit(pid, limit) {
  execFileSync('prlimit', ['--pid', String(pid), `--nofile=${limit}:`]);
}

function hardLimit(pid) {
  return execFileSync('prlimit', ['--pid', String(pid), '--nofile', '--raw', '--noheadings', '--output=HARD'])
    .toString().trim();
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-descriptors-'));
  relay = await startRelay();
  useRelayProfile(home, `http://127.0.0.1:${relay.address().port}`, 'responses');
  helper = await startHelper(home);
  port = helper.port;
  await until('the helper to serve', async () => {
    try {
      return (await post(REQUEST)).status === 200;
    } catch {
      return false;
    }
  });
});

after(async () => {
  try {
    await stopAndRemove(home, helper);
  } finally {
    await new Promise((r) => relay?.close(r));
  }
});

test('no descriptor left for the relay connection: the client is told so, and the helper serves again once there is', { timeout: 60000 }, async () => {
  // Every loop of the helper has made a transfer before the count: what a
  // loop opens for its first transfer is open from then on.
  for (let i = 0; i < 16; i += 1) await servedAndClosed();
  const hard = hardLimit(helper.pid);
  const used = openDescriptors(helper.pid);
  setSoftLimit(helper.pid, limitLeaving(used, 1));
  let refused;
  try {
    refused = await post(REQUEST);
    await refused.closed;
  } finally {
    setSoftLimit(helper.pid, hard);
  }
  assert.equal(refused.status, 502, refused.text);
  const message = JSON.parse(refused.text).error.message;
  assert.match(message, /本机可用的连接数（文件描述符）已用尽，未能连接上游服务器/);
  assert.match(message, /请关闭不用的程序或稍后重试/);
  assert.doesNotMatch(message, /请检查网络、代理和供应商地址/);
  await servedAndClosed();
});
