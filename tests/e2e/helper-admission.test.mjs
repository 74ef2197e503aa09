// Who the helper serves, and what no local process can take from it: a
// loopback peer of another account of the machine is a stranger that needs the
// helper's access token, exactly as a peer on another machine does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { backendStatus, startHelper, stopAndRemove } from './lib/program.mjs';

// A Responses relay that records the Authorization header of every request.
function startRecordingRelay() {
  const keys = [];
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      keys.push(req.headers.authorization || '');
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        id: 'resp_1', object: 'response', status: 'completed', model: 'gpt-5',
        output: [{ type: 'message', id: 'msg_1', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: 'hi', annotations: [] }] }],
      }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/v1`,
    keys,
    close: () => new Promise((r) => server.close(r)),
  })));
}

function writeRelaySettings(dir, relayUrl, key) {
  const data = path.join(dir, '.veroriroveruz');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    relayProfiles: [{
      id: 'rec', name: 'Rec', upstreamBaseUrl: relayUrl, apiKey: key, protocol: 'responses', relayMode: 'pureApi',
      configContents: `model_provider = "rec"\n[model_providers.rec]\nbase_url = "${relayUrl}"\n`,
    }],
    activeRelayId: 'rec', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'rec' },
  }));
  return data;
}

// Requests from a process of another account (uid 65534): each answers its
// status, printed as one JSON line.
const strangerScript = `
const [port, token] = process.argv.slice(1);
const body = JSON.stringify({ model: 'gpt-5', input: 'hi', stream: false });
const ask = async (route, init) => { const r = await fetch('http://127.0.0.1:' + port + route, init); await r.text(); return r.status; };
(async () => {
  const post = (headers) => ask('/v1/responses', { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body });
  const out = {
    responses: await post({}),
    wrongToken: await post({ authorization: 'Bearer wrong' }),
    status: await ask('/backend/status', {}),
    withToken: await post({ authorization: 'Bearer ' + token }),
  };
  console.log(JSON.stringify(out));
})().catch((e) => { console.log(JSON.stringify({ error: String(e) })); });
`;

function runAsStranger(port, token) {
  const child = spawn(process.execPath, ['-e', strangerScript, String(port), token], {
    uid: 65534, gid: 65534, env: { PATH: process.env.PATH, HOME: '/tmp' }, cwd: '/', stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve) => child.once('exit', (code) => resolve({ code, out, err })));
}

const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;

test('a loopback peer of another account is served only with the access token; this user needs none',
  { skip: !asRoot && 'dropping to another account needs root' }, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'vv-admission-e2e-'));
    const relay = await startRecordingRelay();
    const key = 'sk-userkey-5a4b3c2d1e0f';
    const data = writeRelaySettings(dir, relay.url, key);
    const child = await startHelper(dir);
    const port = child.port;
    try {
      const tokenFile = path.join(data, 'helper-access-token');
      assert.equal(statSync(tokenFile).mode & 0o777, 0o600);
      const token = readFileSync(tokenFile, 'utf8').trim();
      assert.match(token, /^[0-9a-f]{64}$/);

      const stranger = await runAsStranger(port, token);
      assert.equal(stranger.code, 0, stranger.err);
      const seen = JSON.parse(stranger.out.trim());
      assert.deepEqual(seen, { responses: 403, wrongToken: 403, status: 403, withToken: 200 });
      // Only the request that carried the token reached the relay.
      assert.deepEqual(relay.keys, [`Bearer ${key}`]);

      // This user's own client is served without any token.
      const own = await fetch(`http://127.0.0.1:${port}/v1/responses`, {
        method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ model: 'gpt-5', input: 'hi', stream: false }),
      });
      assert.equal(own.status, 200);
      await own.text();
      assert.equal(relay.keys.length, 2);
      const log = readFileSync(path.join(data, 'vandrel-vivaze.log'), 'utf8');
      assert.match(log, /helper\.request_forbidden .*peer of another user without the access token/);
      assert.ok(!log.includes(token), 'the log holds the access token');
    } finally {
      await relay.close();
      await stopAndRemove(dir, child);
    }
  });

test('a settings file that is no regular file is said with its cause on every road; the helper answers', async () => {
  const kinds = [
    ['a dangling link', (file) => symlinkSync(path.join(path.dirname(file), 'gone.json'), file), /符号链接指向的文件不存在/],
    ['a FIFO', (file) => execFileSync('mkfifo', [file]), /不是普通文件（是命名管道）/],
    ['a link to a device', (file) => symlinkSync('/dev/zero', file), /不是普通文件（是设备）/],
    ['a folder', (file) => mkdirSync(file), /不是普通文件（是目录）/],
  ];
  for (const [name, make, cause] of kinds) {
    const dir = mkdtempSync(path.join(tmpdir(), 'vv-admission-e2e-'));
    const data = path.join(dir, '.veroriroveruz');
    mkdirSync(data, { recursive: true });
    make(path.join(data, 'settings.json'));
    const child = await startHelper(dir);
    const port = child.port;
    try {
      const status = await backendStatus(port);
      assert.equal(status.localService.state, 'configIncomplete', name);
      assert.match(status.localService.detail, /^设置文件 .*settings\.json 无法读取，暂用默认设置：/, name);
      assert.match(status.localService.detail, cause, name);
      const res = await fetch(`http://127.0.0.1:${port}/v1/responses`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ model: 'gpt-5', input: 'hi' }),
      });
      const text = await res.text();
      assert.equal(res.status, 502, `${name}: ${text}`);
      assert.match(JSON.parse(text).error.message, cause, name);
      assert.doesNotMatch(text, /上游 Key 不能为空/, name);
    } finally {
      await stopAndRemove(dir, child);
    }
  }
});
