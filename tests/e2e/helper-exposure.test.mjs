// What the shipped program leaves for other local users and what it writes
// down: the data folder and its files are the user's alone, and a relay that
// echoes the key it was sent never puts that key in the log or the failure record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

const BIN = process.env.VV_BIN;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

function start(dir, args, extraEnv = {}) {
  const child = spawn(BIN, args, {
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: path.join(dir, '.codex'), ...extraEnv },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderrText = '';
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function answers(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/backend/status`, { signal: AbortSignal.timeout(2000) });
    return res.status === 200;
  } catch {
    return false;
  }
}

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
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    relayProfiles: [{
      id: 'echo', name: 'Echo', upstreamBaseUrl: relay.url, apiKey: key, protocol: 'responses', relayMode: 'pureApi',
      configContents: `model_provider = "echo"\n[model_providers.echo]\nbase_url = "${relay.url}"\n`,
    }],
    activeRelayId: 'echo', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'echo' },
  }));
  const port = await freePort();
  const child = start(dir, ['--helper-only', '--helper-port', String(port)]);
  try {
    await until('the helper to answer', () => answers(port));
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
    const log = readFileSync(path.join(data, 'vandrel-vivaze.log'), 'utf8');
    assert.match(log, /invalid_api_key|Incorrect API key/);
    assert.ok(!log.includes(key), 'the log holds the relay key');
    assert.ok(!readFileSync(failure, 'utf8').includes(key), 'the failure record holds the relay key');
  } finally {
    child.kill('SIGTERM');
    await child.exited;
    await relay.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
