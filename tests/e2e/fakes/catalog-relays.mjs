// A loopback relay whose /v1/models answers in the shapes relays really use.
// The first path segment picks the shape: /<shape>/v1/models. Every request
// is recorded (path, Authorization header).
import http from 'node:http';

import { frames } from './relay-responses.mjs';

const ids = (n, prefix = 'model') => Array.from({ length: n }, (_, i) => `${prefix}-${i}`);

// shape -> [status, content type, body] (a function for bodies built per call)
const shapes = {
  data: [200, 'application/json', () => JSON.stringify({
    object: 'list',
    data: [
      { id: 'gpt-4.1', object: 'model', created: 1700000000, owned_by: 'openai' },
      { id: '  gpt-4.1-mini  ', object: 'model', owned_by: 'relay', permission: [{ allow_sampling: true }] },
      { id: 'gpt-4.1', object: 'model' },
      { name: 'claude-sonnet-4' },
      7,
      'o3',
    ],
  })],
  bare: [200, 'application/json', () => JSON.stringify(['a', ' a ', '', { id: 'b' }, { model: 'c' }, null])],
  nested: [200, 'application/json', () => JSON.stringify({ data: [], models: { data: [{ id: 'x1' }, { id: 'x2' }] } })],
  single: [200, 'application/json', () => JSON.stringify({ id: 'only-model', object: 'model' })],
  empty: [200, 'application/json', () => JSON.stringify({ object: 'list', data: [] })],
  huge: [200, 'application/json', () => JSON.stringify({ data: ids(50000).map((id) => ({ id, object: 'model', owned_by: 'x' })) })],
  toolarge: [200, 'application/json', () => JSON.stringify({ data: ids(200000, 'a-rather-long-model-name-for-padding').map((id) => ({ id, description: 'x'.repeat(20) })) })],
  malformed: [200, 'application/json', () => '{"data": [{"id": "gpt-4.1"}, {"id": '],
  html200: [200, 'text/html', () => '<!DOCTYPE html><html><body><h1>Welcome to nginx!</h1></body></html>'],
  html502: [502, 'text/html', () => '<html><head><title>502 Bad Gateway</title></head><body>502 Bad Gateway</body></html>'],
  unauthorized: [401, 'application/json', () => JSON.stringify({ error: { message: 'invalid api key' } })],
  unavailable: [503, 'application/json', () => JSON.stringify({ error: { message: 'overloaded' } })],
};

export async function startCatalogRelay() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? null });
    const shape = req.url.split('/')[1];
    if (shape === 'slow') {
      // Never answers within the probe's time limit.
      const t = setTimeout(() => { res.writeHead(200, { 'content-type': 'application/json' }); res.end('{"data":[{"id":"late"}]}'); }, 40000);
      req.on('close', () => clearTimeout(t));
      return;
    }
    const found = shapes[shape];
    if (!found || !req.url.endsWith('/models')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `no route ${req.url}` } }));
      return;
    }
    const [status, type, body] = found;
    res.writeHead(status, { 'content-type': type });
    res.end(body());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    url: (shape) => `${base}/${shape}/v1`,
    requests,
    close: () => { server.closeAllConnections?.(); return new Promise((r) => server.close(r)); },
  };
}

// A loopback Responses relay that keeps the whole body of every request, to
// see what Codex took from the model catalogue (model, instructions).
export async function startRecordingRelay(answer = 'Catalogue relay answering') {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      let json = null;
      try { json = JSON.parse(body); } catch { /* not JSON */ }
      requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? null, body: json });
      if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no route ${req.url}` } }));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.end(frames(answer, json?.model ?? 'unknown'));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => { server.closeAllConnections?.(); return new Promise((r) => server.close(r)); },
  };
}
