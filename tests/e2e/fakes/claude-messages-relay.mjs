// A loopback Messages relay for the Claude tests: records every request and
// answers like the Messages API (streamed SSE with message_start,
// content_block_*, message_delta and message_stop, a tool_use turn when the
// prompt asks for a command, whole JSON answers), plus the channel catalogue
// and monitor of the vendor gateway. `relay.next` scripts the next answer.
import http from 'node:http';

function sse(res, events, paceMs = 0) {
  res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache' });
  let i = 0;
  const send = () => {
    while (i < events.length) {
      const [name, data] = events[i++];
      res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
      if (paceMs > 0) return setTimeout(send, paceMs);
    }
    res.end();
  };
  send();
}

function lastUserText(body) {
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  for (let i = msgs.length - 1; i >= 0; i--) {
    const m = msgs[i];
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return { text: m.content, toolResult: null };
    const parts = Array.isArray(m.content) ? m.content : [];
    const tr = parts.find((p) => p.type === 'tool_result');
    if (tr) {
      const c = Array.isArray(tr.content) ? tr.content.map((x) => x.text ?? '').join('') : String(tr.content ?? '');
      return { text: '', toolResult: c };
    }
    return { text: parts.filter((p) => p.type === 'text').map((p) => p.text).join(' '), toolResult: null };
  }
  return { text: '', toolResult: null };
}

// The answer of one turn: blocks of text or one tool_use.
function turnFor(body) {
  const { text, toolResult } = lastUserText(body);
  if (toolResult !== null) return { blocks: [{ type: 'text', text: `The command printed: ${toolResult.trim()}` }], stop: 'end_turn' };
  if (/RUN_TOOL/.test(text)) {
    return {
      blocks: [{ type: 'tool_use', id: 'toolu_fake_1', name: 'Bash', input: { command: 'echo hello-from-tool', description: 'Print a greeting' } }],
      stop: 'tool_use',
    };
  }
  return { blocks: [{ type: 'text', text: 'pong from the fake relay' }], stop: 'end_turn' };
}

export function streamEvents(model, turn, extraDeltas = 0) {
  const ev = [['message_start', { type: 'message_start', message: { id: 'msg_fake', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 1 } } }]];
  turn.blocks.forEach((b, index) => {
    if (b.type === 'text') {
      ev.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
      const words = b.text.split(/(?<= )/);
      for (const w of words) ev.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: w } }]);
      for (let k = 0; k < extraDeltas; k++) ev.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: '' } }]);
    } else {
      ev.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } }]);
      ev.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } }]);
    }
    ev.push(['content_block_stop', { type: 'content_block_stop', index }]);
  });
  ev.push(['message_delta', { type: 'message_delta', delta: { stop_reason: turn.stop, stop_sequence: null }, usage: { output_tokens: 7 } }]);
  ev.push(['message_stop', { type: 'message_stop' }]);
  return ev;
}

export async function startClaudeRelay() {
  // `connections` counts the connections the relay accepted.
  const relay = { requests: [], next: null, catalog: [], paceMs: 0, connections: 0 };
  const server = http.createServer((req, res) => {
    let chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      relay.requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/v1/model-channels' || url.pathname === '/v1/model-channels/refresh') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ code: 0, data: { items: relay.catalog } }));
      }
      if (url.pathname === '/v1/model-channels/stats') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ code: 0, data: { source: 'channel_monitor', window_seconds: 1800, bucket_seconds: 60, items: [{ model: 'relay-sonnet', bins: Array(30).fill(1) }] } }));
      }
      if (relay.next) {
        const n = relay.next;
        relay.next = null;
        res.writeHead(n.status, { 'content-type': n.contentType ?? 'application/json', ...(n.headers ?? {}) });
        return res.end(typeof n.body === 'string' ? n.body : JSON.stringify(n.body));
      }
      if (url.pathname === '/v1/messages/count_tokens') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ input_tokens: 42 }));
      }
      if (url.pathname !== '/v1/messages') {
        res.writeHead(404, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'no such path' } }));
      }
      const model = body?.model ?? 'unknown';
      const turn = turnFor(body ?? {});
      if (body?.stream) return sse(res, streamEvents(model, turn, relay.extraDeltas ?? 0), relay.paceMs);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        id: 'msg_fake', type: 'message', role: 'assistant', model,
        content: turn.blocks.map((b) => (b.type === 'text' ? { type: 'text', text: b.text } : b)),
        stop_reason: turn.stop, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 7 },
      }));
    });
  });
  server.on('connection', () => { relay.connections += 1; });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  relay.url = `http://127.0.0.1:${server.address().port}`;
  relay.close = () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); });
  return relay;
}
