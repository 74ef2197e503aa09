// A loopback relay that speaks the Responses API: a model list, streamed and
// whole answers, and a scripted tool call. Its event frames are written in
// pieces cut in the middle of frames, as real relays' TCP segments come.
import http from 'node:http';

function send(res, frames, delayMs) {
  // One long text cut into pieces of 37 bytes: every frame is split somewhere.
  const text = frames.map((e) => `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`).join('');
  let at = 0;
  const step = () => {
    if (at >= text.length) return res.end();
    res.write(text.slice(at, at + 37));
    at += 37;
    setTimeout(step, delayMs);
  };
  step();
}

export function responseFrames({ id = 'resp_fake_1', model = 'gpt-fake', text = 'Hello from the Responses relay', call = null }) {
  const frames = [];
  let seq = 0;
  const ev = (o) => frames.push({ ...o, sequence_number: seq++ });
  const base = { id, object: 'response', created_at: 1700000000, model, status: 'in_progress', output: [] };
  ev({ type: 'response.created', response: base });
  ev({ type: 'response.in_progress', response: base });
  let item;
  if (call) {
    item = { id: 'fc_1', type: 'function_call', status: 'completed', call_id: call.call_id, name: call.name, arguments: call.arguments };
    ev({ type: 'response.output_item.added', output_index: 0, item: { ...item, status: 'in_progress', arguments: '' } });
    ev({ type: 'response.function_call_arguments.delta', item_id: 'fc_1', output_index: 0, delta: call.arguments });
    ev({ type: 'response.function_call_arguments.done', item_id: 'fc_1', output_index: 0, arguments: call.arguments });
    ev({ type: 'response.output_item.done', output_index: 0, item });
  } else {
    const msg = { id: 'msg_1', type: 'message', role: 'assistant', status: 'in_progress', content: [] };
    ev({ type: 'response.output_item.added', output_index: 0, item: msg });
    ev({ type: 'response.content_part.added', item_id: 'msg_1', output_index: 0, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
    for (const piece of text.match(/.{1,6}/g)) {
      ev({ type: 'response.output_text.delta', item_id: 'msg_1', output_index: 0, content_index: 0, delta: piece });
    }
    ev({ type: 'response.output_text.done', item_id: 'msg_1', output_index: 0, content_index: 0, text });
    const part = { type: 'output_text', text, annotations: [] };
    ev({ type: 'response.content_part.done', item_id: 'msg_1', output_index: 0, content_index: 0, part });
    item = { ...msg, status: 'completed', content: [part] };
    ev({ type: 'response.output_item.done', output_index: 0, item });
  }
  ev({
    type: 'response.completed',
    response: { ...base, status: 'completed', output: [item], usage: { input_tokens: 11, input_tokens_details: { cached_tokens: 0 }, output_tokens: 7, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 18 } },
  });
  return frames;
}

// Starts the relay; `requests` records every request (method, url, headers, body).
export async function startResponsesRelay({ delayMs = 2 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'gpt-fake', object: 'model', created: 0, owned_by: 'fake' }] }));
        return;
      }
      if (req.method !== 'POST' || req.url !== '/v1/responses') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no route ${req.url}` } }));
        return;
      }
      const parsed = JSON.parse(body);
      const input = Array.isArray(parsed.input) ? parsed.input : [];
      const output = input.find((i) => i.type === 'function_call_output');
      const wantsTool = (parsed.tools ?? []).some((t) => t.name === 'get_weather') && !output;
      const call = wantsTool ? { call_id: 'call_weather_1', name: 'get_weather', arguments: '{"city":"Paris"}' } : null;
      const text = output ? `Tool said: ${output.output}` : 'Hello from the Responses relay';
      const frames = responseFrames({ text, call });
      if (parsed.stream === true) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        send(res, frames, delayMs);
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(frames[frames.length - 1].response));
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, requests, close: () => new Promise((r) => server.close(r)) };
}
