// A loopback relay that speaks the Responses API as Codex uses it: every
// POST /v1/responses is recorded (path, Authorization, model, prompt cache
// key) and answered with a short streamed message.
import http from 'node:http';

export function frames(answer, model) {
  const base = { id: 'resp_relay_1', object: 'response', created_at: 1700000000, model, status: 'in_progress', output: [] };
  const msg = { id: 'msg_1', type: 'message', role: 'assistant', status: 'in_progress', content: [] };
  const part = { type: 'output_text', text: answer, annotations: [] };
  const done = { ...msg, status: 'completed', content: [part] };
  const list = [
    { type: 'response.created', response: base },
    { type: 'response.output_item.added', output_index: 0, item: msg },
    { type: 'response.content_part.added', item_id: 'msg_1', output_index: 0, content_index: 0, part: { ...part, text: '' } },
    { type: 'response.output_text.delta', item_id: 'msg_1', output_index: 0, content_index: 0, delta: answer },
    { type: 'response.output_text.done', item_id: 'msg_1', output_index: 0, content_index: 0, text: answer },
    { type: 'response.content_part.done', item_id: 'msg_1', output_index: 0, content_index: 0, part },
    { type: 'response.output_item.done', output_index: 0, item: done },
    {
      type: 'response.completed',
      response: { ...base, status: 'completed', output: [done], usage: { input_tokens: 5, input_tokens_details: { cached_tokens: 0 }, output_tokens: 3, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 8 } },
    },
  ];
  return list.map((e, i) => `event: ${e.type}\ndata: ${JSON.stringify({ ...e, sequence_number: i })}\n\n`).join('');
}

// `answer` is what every response says.
export async function startRelay({ answer }) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      let doc = {};
      try { doc = JSON.parse(body) ?? {}; } catch { /* not JSON */ }
      const model = doc.model ?? null;
      requests.push({
        method: req.method, path: req.url, authorization: req.headers.authorization ?? null, model,
        promptCacheKey: doc.prompt_cache_key ?? null,
      });
      if (req.method === 'POST' && req.url === '/v1/responses') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.end(frames(answer, model ?? 'unknown'));
        return;
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `no route ${req.url}` } }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}
