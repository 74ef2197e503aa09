// A loopback stand-in for the vendor: its service (desktop bootstrap and the
// credential exchange) and its model gateway (channel catalogue, forced
// refresh, channel statistics, and /v1/responses as the relay itself).
// Every request except the programming ones is recorded.
//
// Programming (JSON bodies):
//   POST /__state     merges into the state below (apiKeys, catalog, stats, ...)
//   POST /__override  {path, status, body (text), delayMs, times?}: the next
//                     `times` (default: every) requests of that path get this answer
//   GET  /__requests  the recorded requests       POST /__reset  forget requests and overrides
//
// Run as a program it prints one line {"port": N} and serves until killed;
// imported, startVendor() gives {url, port, requests(), setState(), close()}.
import http from 'node:http';

import { frames } from './relay-responses.mjs';

function defaultState() {
  return {
    userId: 'u-1',
    apiKeys: [
      { id: 11, name: ' first ', masked: ' sk-...11 ', isDefault: false },
      { id: 12, name: ' second ', masked: ' sk-...12 ', isDefault: true },
    ],
    recommendedApiKeyId: null,
    gatewayProtocol: 'responses',
    // The gateway key the credential exchange hands out for a key id.
    keyPrefix: 'sk-vendor-',
    catalog: {
      catalog_version: 'v1',
      generated_at: '2026-12-28T00:00:00Z',
      items: [
        { model: 'gpt-fake', route_key: '', routed_model: 'gpt-fake', default: true, context_window: 200000, platform: 'main' },
        { model: 'gpt-fake', route_key: 'fast', routed_model: 'fast/gpt-fake', default: false, context_window: 128000 },
        { model: 'claude-fake', route_key: 'cc', routed_model: 'cc/claude-fake', default: false },
      ],
    },
    stats: null,  // null: a valid answer is made up for the window asked
    answer: 'Hello from the vendor gateway',
  };
}

function statsFor(window, force) {
  const bins = Array.from({ length: window === 30 ? 30 : 5 }, (_, i) => ({ minute: i, ok: 1, failed: 0 }));
  const data = {
    bucket_seconds: 60,
    items: [
      { model: 'gpt-fake', route_key: 'fast', routed_model: 'fast/gpt-fake', bins },
      { model: 'claude-fake', route_key: 'cc', routed_model: 'cc/claude-fake', bins },
    ],
  };
  if (window === 30) Object.assign(data, { window_seconds: 1800, source: 'channel_monitor' });
  if (force) data.cache_refreshed = true;
  return data;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startVendor({ port = 0 } = {}) {
  let state = defaultState();
  let requests = [];
  let overrides = [];
  let self = '';

  function send(res, status, value) {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(typeof value === 'string' ? value : JSON.stringify(value));
  }

  async function serve(req, res, body, url) {
    const path = url.pathname;
    if (path === '/__state') { state = { ...state, ...JSON.parse(body) }; return send(res, 200, { ok: true }); }
    if (path === '/__override') { overrides.unshift(JSON.parse(body)); return send(res, 200, { ok: true }); }
    if (path === '/__requests') return send(res, 200, { requests });
    if (path === '/__reset') { requests = []; overrides = []; state = defaultState(); return send(res, 200, { ok: true }); }

    let model = null;
    try { model = JSON.parse(body).model ?? null; } catch { /* not JSON */ }
    requests.push({
      method: req.method, path, query: url.search.replace(/^\?/, ''), authorization: req.headers.authorization ?? null,
      cacheControl: req.headers['cache-control'] ?? null, userAgent: req.headers['user-agent'] ?? null, body, model,
    });

    const o = overrides.find((x) => x.path === path && (x.times === undefined || x.times > 0));
    if (o) {
      if (o.times !== undefined) o.times -= 1;
      if (o.delayMs) await sleep(o.delayMs);
      if (o.status !== undefined) return send(res, o.status, o.body ?? '');
    }
    if (req.method === 'GET' && path === '/api/desktop/bootstrap') {
      return send(res, 200, {
        success: true,
        data: {
          user: { id: state.userId, name: 'Tester' },
          apiKeys: state.apiKeys,
          recommendedApiKeyId: state.recommendedApiKeyId,
          gateway: { baseUrl: self, protocol: state.gatewayProtocol, model: 'gpt-fake', models: ['gpt-fake'] },
        },
      });
    }
    if (req.method === 'POST' && path === '/api/desktop/bootstrap/credential') {
      const id = JSON.parse(body || '{}').apiKeyId;
      return send(res, 200, {
        success: true,
        data: {
          user: { id: state.userId },
          credential: { apiKey: `${state.keyPrefix}${id}`, baseUrl: self, protocol: 'responses', model: 'gpt-fake', models: [], modelContextWindows: {} },
        },
      });
    }
    if (req.method === 'GET' && path === '/v1/model-channels') return send(res, 200, { code: 0, data: state.catalog });
    if (req.method === 'POST' && path === '/v1/model-channels/refresh') {
      return send(res, 200, { code: 0, data: { ...state.catalog, refreshed: true } });
    }
    if (req.method === 'GET' && path === '/v1/model-channels/stats') {
      const window = url.searchParams.get('window_minutes') === '30' ? 30 : 5;
      const force = url.searchParams.get('force_refresh') === 'true';
      return send(res, 200, { code: 0, data: state.stats ?? statsFor(window, force) });
    }
    if (req.method === 'GET' && path === '/v1/models') {
      const ids = [...new Set(state.catalog.items.map((i) => i.model))];
      return send(res, 200, { object: 'list', data: ids.map((id) => ({ id, object: 'model', created: 0, owned_by: 'vendor' })) });
    }
    if (req.method === 'POST' && path === '/v1/responses') {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      return res.end(frames(state.answer, model ?? 'unknown'));
    }
    return send(res, 404, { error: { message: `no route ${req.method} ${path}` } });
  }

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      serve(req, res, body, new URL(req.url, 'http://x')).catch((e) => send(res, 500, { error: { message: String(e) } }));
    });
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  const actual = server.address().port;
  self = `http://127.0.0.1:${actual}`;
  return {
    url: self,
    port: actual,
    requests: () => requests,
    setState: (s) => { state = { ...state, ...s }; },
    override: (o) => overrides.unshift(o),
    reset: () => { requests = []; overrides = []; state = defaultState(); },
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const v = await startVendor();
  process.stdout.write(`${JSON.stringify({ port: v.port })}\n`);
}
