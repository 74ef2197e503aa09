// Loopback stand-ins for the vendor's peers: the vendor service and gateway
// (plain HTTP and HTTPS with a certificate of a test CA made at start), and an
// HTTPS CONNECT proxy with Basic credentials that tunnels every target to the
// local HTTPS server. Prints one JSON line with the ports, the CA path and the
// proxy credentials, then serves until killed.
//
// Programmed over HTTP on either server port:
//   POST /__script   {method?, path, status, headers, body, chunks, chunkDelayMs, headDelayMs, times?,
//                     receipt?: {nonce?, requestId?, clientRequestId?, delayMs?}}
//                    `receipt` answers with the gateway's receipt headers: the request's telemetry nonce (or
//                    the given one), its arrival time by the gateway clock (clockOffsetMs, plus delayMs as
//                    if the request had been that much longer on the way) and the clock id.
//   POST /__config   {clockOffsetMs, clockId, healthStatus, healthBody, healthDelayMs, healthDelaysMs:[ms per exchange],
//                     healthFailAt:[n] (500), healthDropAt:[n] (connection dropped), omitReceivedAt, omitSentAt}
//   GET  /__requests recorded requests (admin calls excluded)   POST /__reset
//   GET  /encoded?coding=gzip|deflate|br|<other>[&whole=1]   five small events under that content coding
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { PassThrough } from 'node:stream';
import zlib from 'node:zlib';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const ownDir = !args.dir;
const dir = args.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'vv-peers-'));
fs.mkdirSync(dir, { recursive: true });

function openssl(...a) { execFileSync('openssl', a, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] }); }
function makePki() {
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca-key.pem', '-out', 'ca.pem',
    '-days', '2', '-subj', '/CN=vandrel-vivaze test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  fs.writeFileSync(path.join(dir, 'ext.cnf'),
    'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' +
    'subjectAltName=DNS:localhost,DNS:api-a.test,DNS:api-b.test,DNS:gw.api-a.test,IP:127.0.0.1\n');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server-key.pem', '-out', 'server.csr', '-subj', '/CN=localhost');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf');
}
if (!fs.existsSync(path.join(dir, 'server.pem'))) makePki();
const tlsOptions = { key: fs.readFileSync(path.join(dir, 'server-key.pem')), cert: fs.readFileSync(path.join(dir, 'server.pem')) };

const proxyUser = args.proxyUser || 'vandrel_api_test';
const proxyPass = args.proxyPass || crypto.randomBytes(32).toString('base64url');

let scripts = [];
let config = { clockOffsetMs: 0, clockId: 'gw-clock-1', healthStatus: 200, healthBody: '{"status":"ok"}', healthDelayMs: 0, healthFailAt: [] };
let requests = [];
let connects = [];
let healthCount = 0;
let connIds = new WeakMap();
let nextConn = 1;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function connId(socket) {
  if (!connIds.has(socket)) connIds.set(socket, nextConn++);
  return connIds.get(socket);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function json(res, status, value, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(value));
}

function receiptHeaders(receipt, req, arrivedAt) {
  const h = {
    'X-Vandrel-Telemetry-Nonce': receipt.nonce ?? req.headers['x-vandrel-telemetry-nonce'] ?? '',
    'X-Vandrel-Server-Received-At': String(arrivedAt + config.clockOffsetMs + (receipt.delayMs ?? 0)),
  };
  if (config.clockId) h['X-Vandrel-Clock-Id'] = config.clockId;
  if (receipt.requestId) h['X-Request-ID'] = receipt.requestId;
  if (receipt.clientRequestId) h['X-Client-Request-ID'] = receipt.clientRequestId;
  return h;
}

async function handle(kind, req, res) {
  const arrivedAt = Date.now();
  const body = await readBody(req);
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/__script') { scripts.unshift(JSON.parse(body)); return json(res, 200, { ok: true }); }
  if (url.pathname === '/__config') { config = { ...config, ...JSON.parse(body) }; return json(res, 200, { ok: true }); }
  if (url.pathname === '/__requests') return json(res, 200, { requests, connects });
  if (url.pathname === '/__reset') { scripts = []; requests = []; connects = []; healthCount = 0; return json(res, 200, { ok: true }); }
  requests.push({ kind, method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, body, conn: connId(req.socket) });

  const script = scripts.find((s) => s.path === url.pathname && (!s.method || s.method === req.method));
  if (script) {
    if (script.times !== undefined && --script.times <= 0) scripts = scripts.filter((s) => s !== script);
    if (script.headDelayMs) await sleep(script.headDelayMs);
    const receipt = script.receipt ? receiptHeaders(script.receipt, req, arrivedAt) : {};
    res.writeHead(script.status ?? 200, { ...(script.headers ?? {}), ...receipt });
    if (script.chunks) {
      for (const c of script.chunks) { res.write(c); if (script.chunkDelayMs) await sleep(script.chunkDelayMs); }
      return res.end();
    }
    return res.end(typeof script.body === 'string' ? script.body : JSON.stringify(script.body ?? {}));
  }
  switch (url.pathname) {
    case '/echo':
      return json(res, 200, { method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, body });
    case '/health': {
      const n = ++healthCount;
      const t1 = Date.now() + config.clockOffsetMs;
      const delay = (config.healthDelaysMs ?? [])[n - 1] ?? config.healthDelayMs;
      if (delay) await sleep(delay);
      if ((config.healthDropAt ?? []).includes(n)) { req.socket.destroy(); return; }
      if (config.healthFailAt.includes(n)) return json(res, 500, { status: 'failing' });
      const headers = { 'content-type': 'application/json' };
      if (!config.omitReceivedAt) headers['X-Vandrel-Server-Received-At'] = String(t1);
      if (!config.omitSentAt) headers['X-Vandrel-Server-Sent-At'] = String(Date.now() + config.clockOffsetMs);
      if (config.clockId) headers['X-Vandrel-Clock-Id'] = config.clockId;
      res.writeHead(config.healthStatus, headers);
      return res.end(config.healthBody);
    }
    case '/stream': {
      const chunks = Number(url.searchParams.get('chunks') ?? 10);
      const size = Number(url.searchParams.get('size') ?? 16);
      const delay = Number(url.searchParams.get('delay') ?? 0);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (let i = 0; i < chunks; i++) {
        const ok = res.write(Buffer.alloc(size, 97 + (i % 26)));
        if (!ok) await new Promise((r) => res.once('drain', r));
        if (delay) await sleep(delay);
      }
      return res.end();
    }
    case '/encoded': {
      // The same few chunks under any coding (`coding`), asked for or not;
      // `whole=1` sends them compressed at once, with a Content-Length.
      const coding = url.searchParams.get('coding') ?? 'gzip';
      const events = [0, 1, 2, 3, 4].map((i) => `data: ${i} ${'z'.repeat(200)}\n\n`);
      if (url.searchParams.get('whole')) {
        const packed = { gzip: zlib.gzipSync, deflate: zlib.deflateSync, br: zlib.brotliCompressSync }[coding](events.join(''));
        res.writeHead(200, { 'content-type': 'text/event-stream', 'content-encoding': coding, 'content-length': packed.length });
        return res.end(packed);
      }
      const make = { gzip: zlib.createGzip, deflate: zlib.createDeflate, br: zlib.createBrotliCompress }[coding];
      res.writeHead(200, { 'content-type': 'text/event-stream', 'content-encoding': coding });
      const out = make ? make() : new PassThrough();
      out.pipe(res);
      for (const e of events) {
        out.write(e);
        if (make) await new Promise((r) => out.flush(r));
      }
      return out.end();
    }
    case '/redirect':
      res.writeHead(Number(url.searchParams.get('code') ?? 307), { location: url.searchParams.get('to') });
      return res.end('moved');
    case '/slow':
      await sleep(Number(url.searchParams.get('ms') ?? 1000));
      return json(res, 200, { slow: true });
    default:
      return json(res, 404, { error: 'no such path' });
  }
}

const plain = http.createServer((req, res) => handle('http', req, res));
const secure = https.createServer(tlsOptions, (req, res) => handle('https', req, res));

// The CONNECT proxy, itself reached over TLS.
const proxy = https.createServer(tlsOptions, (req, res) => { res.writeHead(400); res.end('CONNECT only'); });
proxy.on('connect', (req, client, head) => {
  const expected = 'Basic ' + Buffer.from(`${proxyUser}:${proxyPass}`).toString('base64');
  const authorized = req.headers['proxy-authorization'] === expected;
  connects.push({ target: req.url, authorized, userAgent: req.headers['user-agent'] ?? null });
  if (!authorized) {
    client.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="vv"\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const upstream = net.connect(secure.address().port, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});

await Promise.all([plain, secure, proxy].map((s) => new Promise((r) => s.listen(0, '127.0.0.1', r))));
process.stdout.write(JSON.stringify({
  http: plain.address().port, https: secure.address().port, proxy: proxy.address().port,
  caPath: path.join(dir, 'ca.pem'), dir, proxyUser, proxyPass,
}) + '\n');
function cleanup() { if (ownDir) fs.rmSync(dir, { recursive: true, force: true }); }
process.on('SIGTERM', () => { cleanup(); process.exit(0); });
process.on('SIGINT', () => { cleanup(); process.exit(0); });
process.stdin.on('end', () => { cleanup(); process.exit(0); });  // the parent went away
process.stdin.resume();
