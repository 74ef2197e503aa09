// The gateway receipt of a proxied model request, through the shipped program
// in full mode: the page's composer statistics start the probe of the chosen
// API route, a Responses request through the helper goes to the vendor's
// gateway with the request's session and telemetry headers, and the attempt
// the page reads back carries the gateway's request id and the one-way
// latency that the receipt and the route's clock estimate give. A receipt for
// another request's nonce, or from a relay that is not on the vendor's hosts
// (through the Chat Completions route), gives the request id but no latency.
//
// The vendor's hosts are reached without the network: the transport
// configuration names a test host, the "hk" route's proxy is a loopback
// CONNECT proxy that tunnels to a loopback gateway, and that gateway's
// certificate comes from a test authority added to the system roots.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';

import { stopProgram, until } from './lib/program.mjs';
import { appPage, fullModeSandbox, launched, logText, startLauncher, writeSettings } from './lib/full-mode.mjs';

const GATEWAY = 'https://api-a.test/v1';
const KEY = 'sk-vendor-e2e-12345678';

let peers, peersProc;
const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

before(async () => {
  peersProc = spawn(process.execPath, [path.join(import.meta.dirname, 'fakes', 'service-peers.mjs')],
                    { stdio: ['pipe', 'pipe', 'inherit'] });
  peers = await new Promise((resolve, reject) => {
    let buf = '';
    peersProc.once('exit', (code) => reject(new Error(`service peers ended: ${code}`)));
    peersProc.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve(JSON.parse(buf.slice(0, buf.indexOf('\n'))));
    });
  });
});

after(() => stopProgram(peersProc));

async function admin(route, body) {
  const res = await fetch(`http://127.0.0.1:${peers.http}${route}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200);
}

async function gatewayRequests(pathName) {
  const res = await fetch(`http://127.0.0.1:${peers.http}/__requests`);
  return (await res.json()).requests.filter((r) => new URL(r.url, 'http://x').pathname === pathName);
}

function vendorProfile() {
  return {
    id: 'vandrel', name: 'Vandrel API', relayMode: 'pureApi', protocol: 'responses', upstreamBaseUrl: GATEWAY,
    configContents: `model_provider = "vandrel"\n\n[model_providers.vandrel]\nbase_url = "${GATEWAY}"\n`,
  };
}

function settingsFor(app, active, profiles) {
  return {
    vandrelOnboardingCompleted: true,
    codexAppPath: app,
    enhancementsEnabled: true,
    codexAppComposerMonitor: true,
    providerSyncEnabled: false,
    vandrelCustomApiKeyId: 'e2e-key',
    relayProfiles: profiles,
    activeRelayId: active,
    relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: active },
  };
}

// The program's own seams to the vendor's hosts: the transport configuration
// file, the saved API route, and the system roots.
function vendorTransport(s) {
  const ca = fs.readFileSync(peers.caPath, 'utf8');
  const config = path.join(s.home, 'api-transport.json');
  fs.writeFileSync(config, JSON.stringify({
    allowed_hosts: ['api-a.test', 'api-b.test'],
    routes: [
      { id: 'hk', name: '香港线路', proxy_url: `https://localhost:${peers.proxy}`, username: peers.proxyUser, password: peers.proxyPass },
      { id: 'us', name: '美国线路', proxy_url: 'https://localhost:1', username: 'vandrel_api_us', password: 'unused' },
    ],
    proxy_ca_pem: ca,
  }));
  const roots = path.join(s.home, 'roots.pem');
  fs.writeFileSync(roots, `${fs.readFileSync('/etc/ssl/certs/ca-certificates.crt', 'utf8')}\n${ca}`);
  fs.writeFileSync(path.join(s.data, 'api-route.json'), JSON.stringify({ routeId: 'hk' }));
  Object.assign(s.env, { TARNWICK_API_TRANSPORT_CONFIG: config, SSL_CERT_FILE: roots, NO_PROXY: '127.0.0.1,localhost' });
  const store = spawnSync(path.join(process.env.VV_TOOLS_DIR, 'vvtool_creds_envelope'), ['encrypt', path.join(s.data, 'credentials.enc')], {
    input: JSON.stringify({
      sessions: {}, apiKeys: {},
      customApiKeys: { 'e2e-key': { name: 'e2e', masked: 'sk-...5678', apiKey: KEY, updatedAtMs: 1 } },
    }),
    env: { ...process.env, HOME: s.home },
  });
  assert.equal(store.status, 0, String(store.stderr));
}

async function respond(port, session) {
  const res = await fetch(`http://127.0.0.1:${port}/v1/responses`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', session_id: session },
    body: JSON.stringify({ model: 'gpt-5', input: 'hi', stream: false }),
  });
  const body = await res.text();
  assert.equal(res.status, 200, body);
  return JSON.parse(body);
}

const answer = {
  id: 'resp_e2e', object: 'response', status: 'completed', model: 'gpt-5',
  output: [{ type: 'message', id: 'msg_1', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: 'hello', annotations: [] }] }],
  usage: { input_tokens: 3, output_tokens: 1, total_tokens: 4 },
};

test('a proxied request gets the gateway receipt and its latency on the vendor host only', async () => {
  // The gateway's clock runs ten minutes ahead; the receipt says the request was 40 ms on the way.
  await admin('/__config', { clockOffsetMs: 600000, clockId: 'gw-clock-1' });
  await admin('/__script', {
    method: 'GET', path: '/v1/model-channels',
    body: { code: 0, data: { catalog_version: 'v1', items: [{ model: 'gpt-5', route_key: '', routed_model: 'gpt-5', default: true }] } },
  });
  await admin('/__script', {
    method: 'POST', path: '/v1/responses', headers: { 'content-type': 'application/json' }, body: answer,
    receipt: { requestId: 'gw-req-1', clientRequestId: 'cli-1', delayMs: 40 },
  });

  const s = await fullModeSandbox('vv-receipts-e2e-', (app) => settingsFor(app, 'vandrel', [vendorProfile()]), cleanups);
  vendorTransport(s);
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  const page = await appPage(s.debugPort, cleanups);
  const stats = (session) => page.evaluate((id) => window.__vandrelRuntime.call('/composer-stats', { session_id: id }), session);

  // The page's statistics start the probe of the saved route towards the vendor's gateway.
  await stats('sess-e2e-1');
  let sample;
  await until('the route sample', async () => {
    const res = await fetch(`http://127.0.0.1:${s.helperPort}/network-quality/snapshot`);
    sample = (await res.json()).routes?.find((r) => r.routeId === 'hk');
    return sample?.reachable === true && sample.clockId === 'gw-clock-1';
  });
  assert.equal(sample.baseUrl, 'https://api-a.test');

  assert.equal((await respond(s.helperPort, 'sess-e2e-1')).id, 'resp_e2e');
  const [sent] = await gatewayRequests('/v1/responses');
  assert.equal(sent.kind, 'https');
  assert.equal(sent.headers['authorization'], `Bearer ${KEY}`);
  assert.equal(sent.headers['x-vandrel-session-id'], 'sess-e2e-1');
  assert.equal(sent.headers['x-vandrel-telemetry-version'], '1');
  assert.match(sent.headers['x-vandrel-telemetry-nonce'], /^[0-9a-f]{32}$/);
  assert.match(sent.headers['x-vandrel-client-sent-at'], /^[1-9][0-9]{12,}$/);
  assert.match(sent.headers['x-vandrel-client-attempt-id'], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  let latest = (await stats('sess-e2e-1')).latest;
  assert.equal(latest.sessionId, 'sess-e2e-1', JSON.stringify(latest));
  assert.equal(latest.requestId, 'client:cli-1');
  assert.equal(latest.finished, true);
  // The gateway's lead is taken off: what is left is the time on the way
  // (40 ms and the connection through the route), not ten minutes.
  assert.ok(latest.clientToGatewayMs >= 40 - latest.arrivalErrorMs && latest.clientToGatewayMs < 60000, JSON.stringify(latest));
  assert.ok(latest.arrivalErrorMs >= 1, JSON.stringify(latest));

  // A receipt for another request's nonce keeps the request id and gives no latency.
  await admin('/__script', {
    method: 'POST', path: '/v1/responses', headers: { 'content-type': 'application/json' }, body: answer,
    receipt: { nonce: '0'.repeat(32), requestId: 'gw-req-2' },
  });
  await respond(s.helperPort, 'sess-e2e-1');
  latest = (await stats('sess-e2e-1')).latest;
  assert.equal(latest.requestId, 'local:gw-req-2', JSON.stringify(latest));
  assert.equal(latest.clientToGatewayMs, null);
  assert.equal(latest.arrivalErrorMs, null);

  // A relay off the vendor's hosts, here through the Chat Completions
  // route, echoes the nonce and the gateway clock, and still gets no
  // latency: the route's clock belongs to the vendor's origin.
  const side = {
    id: 'side', name: 'Side relay', relayMode: 'pureApi', protocol: 'chatCompletions', apiKey: 'sk-side-e2e-12345678',
    upstreamBaseUrl: `http://127.0.0.1:${peers.http}/v1`,
    configContents: `model_provider = "side"\n\n[model_providers.side]\nbase_url = "http://127.0.0.1:${peers.http}/v1"\n`,
  };
  await admin('/__script', {
    method: 'POST', path: '/v1/chat/completions', headers: { 'content-type': 'application/json' },
    body: { id: 'chatcmpl-e2e', object: 'chat.completion', model: 'gpt-5', choices: [{ index: 0, message: { role: 'assistant', content: 'hello' }, finish_reason: 'stop' }] },
    receipt: { requestId: 'side-req', clientRequestId: 'cli-3', delayMs: 40 },
  });
  writeSettings(s, settingsFor(s.app, 'side', [vendorProfile(), side]));
  const chat = await fetch(`http://127.0.0.1:${s.helperPort}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', session_id: 'sess-e2e-2' },
    body: JSON.stringify({ model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] }),
  });
  assert.equal(chat.status, 200, await chat.text());
  const plain = (await gatewayRequests('/v1/chat/completions')).at(-1);
  assert.equal(plain.kind, 'http');
  assert.equal(plain.headers['x-vandrel-session-id'], 'sess-e2e-2');
  assert.match(plain.headers['x-vandrel-telemetry-nonce'], /^[0-9a-f]{32}$/);
  latest = (await stats('sess-e2e-2')).latest;
  assert.equal(latest.path, '/v1/chat/completions', JSON.stringify(latest));
  assert.equal(latest.requestId, 'client:cli-3');
  assert.equal(latest.clientToGatewayMs, null);
  assert.equal(latest.arrivalErrorMs, null);

  run.child.kill('SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
});
