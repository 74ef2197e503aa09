// The shipped program's helper on the main road: a relay it cannot use is
// reported as configIncomplete, a client body that is not JSON is the client's
// fault (400, not the relay's last error), the proxy names itself to a
// relay when the client sends no User-Agent, and the Claude routes answer in
// their own forms while the Claude configuration cannot be read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { backendStatus as status, startHelper, stopAndRemove } from './lib/program.mjs';

function writeSettings(home, profile) {
  mkdirSync(path.join(home, '.veroriroveruz'), { recursive: true });
  writeFileSync(path.join(home, '.veroriroveruz', 'settings.json'), JSON.stringify({
    relayProfiles: [profile], activeRelayId: profile.id, relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: profile.id },
  }));
}

async function withHelper(home, body) {
  let child;
  try {
    child = await startHelper(home);
    await body(child.port);
  } finally {
    await stopAndRemove(home, child);
  }
}

// One request on a raw socket (so that no User-Agent is sent): the whole answer as text.
function rawRequest(port, head, body = '') {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    let got = '';
    sock.on('connect', () => sock.write(`${head}\r\nHost: 127.0.0.1:${port}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`));
    sock.on('data', (d) => (got += d));
    sock.on('error', () => {});
    sock.on('close', () => resolve(got));
  });
}

const rawPost = (port, pathName, body) => rawRequest(port, `POST ${pathName} HTTP/1.1\r\nContent-Type: application/json`, body);

test('an active relay the proxy cannot use is reported as configIncomplete', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'vv-mainroad-e2e-'));
  // A Chat Completions relay goes through the helper; without a key the proxy cannot use it.
  writeSettings(home, { id: 'nokey', name: 'No key', upstreamBaseUrl: 'http://127.0.0.1:9/v1', apiKey: '', protocol: 'chatCompletions', relayMode: 'pureApi' });
  await withHelper(home, async (port) => {
    const doc = await status(port);
    assert.equal(doc.localService.state, 'configIncomplete', JSON.stringify(doc.localService));
    assert.ok(doc.localService.detail.length > 0);
  });
});

test('a body that is not JSON gets 400 and is not the relay\'s last error; a client without User-Agent is named', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'vv-mainroad-e2e-'));
  const seen = [];
  const relay = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      seen.push(req.headers['user-agent']);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'resp_1', object: 'response', status: 'completed', output: [] }));
    });
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${relay.address().port}/v1`;
  writeSettings(home, { id: 'r', name: 'R', upstreamBaseUrl: url, apiKey: 'sk-r-relay-12345678', protocol: 'responses', relayMode: 'pureApi',
    configContents: `model_provider = "r"\n[model_providers.r]\nbase_url = "${url}"\n` });
  try {
    await withHelper(home, async (port) => {
      for (const route of ['/v1/responses', '/v1/chat/completions']) {
        const answer = await rawPost(port, route, '{"model": "gpt-5", "input": ');
        assert.match(answer, /^HTTP\/1\.1 400 /, answer);
        assert.match(answer, /invalid_request_error/);
      }
      assert.ok(!existsSync(path.join(home, '.veroriroveruz', 'helper-last-error.json')), 'the client\'s mistake became the last error');
      assert.equal((await status(port)).localService.lastError ?? null, null);
      assert.equal(seen.length, 0, 'a malformed body went upstream');

      const ok = await rawPost(port, '/v1/responses', '{"model": "gpt-5", "input": "hi", "stream": false}');
      assert.match(ok, /^HTTP\/1\.1 200 /, ok);
      assert.deepEqual(seen, ['VerorirOveruz/2.1.19']);
    });
  } finally {
    await new Promise((r) => relay.close(r));
  }
});


test('while the Claude configuration cannot be read, each Claude route answers in its own form', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'vv-mainroad-e2e-'));
  writeSettings(home, { id: 'r', name: 'R', upstreamBaseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-r-relay-12345678', protocol: 'responses', relayMode: 'pureApi' });
  // The manager's Claude settings are damaged: the Claude targets cannot be resolved.
  mkdirSync(path.join(home, '.veroriroveruz', 'claude'), { recursive: true });
  writeFileSync(path.join(home, '.veroriroveruz', 'claude', 'settings.json'), '{"desktopEnhanced": tru');
  await withHelper(home, async (port) => {
    const body = (answer) => answer.slice(answer.indexOf('\r\n\r\n') + 4);
    const connection = await rawRequest(port, 'GET /claude/connection HTTP/1.1');
    assert.match(connection, /^HTTP\/1\.1 200 OK\r\n/, connection);
    assert.equal(body(connection), '{"status":"unavailable","connected":false}');
    const mcp = await rawRequest(port, 'POST /claude/mcp HTTP/1.1\r\nContent-Type: application/json', '{"jsonrpc":"2.0","id":1,"method":"tools/list"}');
    assert.match(mcp, /^HTTP\/1\.1 400 Bad Request\r\n/, mcp);
    assert.deepEqual(JSON.parse(body(mcp)), { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Request rejected' } });
    const messages = await rawRequest(port, 'POST /v1/messages HTTP/1.1\r\nContent-Type: application/json', '{"model":"m","messages":[]}');
    assert.match(messages, /^HTTP\/1\.1 502 Bad Gateway\r\n/, messages);
    assert.match(body(messages), /Reopen Claude from VerorirOveruz/);
    // A method no Claude route takes is refused before the configuration is read.
    assert.equal(await rawRequest(port, 'GET /v1/messages HTTP/1.1'), 'HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  });
});
