// A loopback relay that speaks only Chat Completions. It answers a request
// whose tools it knows with a tool call first (arguments split across many
// chunks) and, once the conversation holds the tool's result, with text.
// Streams carry usage in a last chunk and end with [DONE]; every chunk is
// written in two pieces so that lines arrive cut.
// Other shapes real relays send, chosen with `script.form`:
//   'json'     a streamed request is answered with one application/json chat.completion
//   'noindex'  the tool calls (one per `script.execs` command) come without index
//              and without id, each whole in a chunk of its own
import http from 'node:http';

// The pieces the relay streams a text in: four UTF-16 units each, as relays
// written in JavaScript cut text, so a character outside the Basic
// Multilingual Plane may be split between two chunks (JSON.stringify writes
// each half as a "\ud83d"-style escape).
export function textPieces(text) {
  return text.match(/.{1,4}/gs);
}

function chunk(id, delta, finish = null) {
  return { id, object: 'chat.completion.chunk', created: 1700000000, model: 'chat-fake', choices: [{ index: 0, delta, finish_reason: finish }] };
}

// The tool call the relay makes for the tools it was given, or null.
function pickCalls(tools, script) {
  const names = (tools ?? []).map((t) => t.function?.name);
  if (script.execs && names.includes('exec_command')) {
    return script.execs.map((cmd) => ({ name: 'exec_command', arguments: JSON.stringify({ cmd }) }));
  }
  const one = pickCall(tools, script);
  return one ? [one] : [];
}

function pickCall(tools, script) {
  const names = (tools ?? []).map((t) => t.function?.name);
  if (script.exec && names.includes('exec_command')) {
    return { name: 'exec_command', arguments: JSON.stringify({ cmd: script.exec }) };
  }
  if (names.includes('get_weather')) return { name: 'get_weather', arguments: '{"city":"Paris"}' };
  return null;
}

export async function startChatRelay(script = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'chat-fake', object: 'model', created: 0, owned_by: 'fake' }] }));
        return;
      }
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no route ${req.url}` } }));
        return;
      }
      const parsed = JSON.parse(body);
      const id = `chatcmpl-${requests.length}`;
      const toolMessages = parsed.messages.filter((m) => m.role === 'tool');
      const toolMessage = toolMessages.at(-1);
      const calls = toolMessage ? [] : pickCalls(parsed.tools, script);
      const call = calls[0] ?? null;
      const said = toolMessages.map((m) => String(m.content).trim().slice(0, 200)).join(' | ');
      const text = toolMessage ? `${script.finalText ?? 'The tool said'}: ${said}` : 'Hello from the Chat relay';
      const usage = { prompt_tokens: 21, completion_tokens: 9, total_tokens: 30, prompt_tokens_details: { cached_tokens: 4 } };
      if (parsed.stream !== true || script.form === 'json') {
        const message = call
          ? { role: 'assistant', content: null, tool_calls: calls.map((c, i) => ({ id: `call_${i + 1}`, type: 'function', function: c })) }
          : { role: 'assistant', content: text };
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ id, object: 'chat.completion', created: 1700000000, model: 'chat-fake', choices: [{ index: 0, message, finish_reason: call ? 'tool_calls' : 'stop' }], usage }));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const chunks = [chunk(id, { role: 'assistant', content: '' })];
      if (call && script.form === 'noindex') {
        for (const c of calls) chunks.push(chunk(id, { tool_calls: [{ type: 'function', function: c }] }));
        chunks.push(chunk(id, {}, 'tool_calls'));
      } else if (call) {
        const args = call.arguments;
        chunks.push(chunk(id, { tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: call.name, arguments: '' } }] }));
        for (let i = 0; i < args.length; i += 5) {
          chunks.push(chunk(id, { tool_calls: [{ index: 0, function: { arguments: args.slice(i, i + 5) } }] }));
        }
        chunks.push(chunk(id, {}, 'tool_calls'));
      } else {
        for (const piece of textPieces(text)) chunks.push(chunk(id, { content: piece }));
        chunks.push(chunk(id, {}, 'stop'));
      }
      chunks.push({ id, object: 'chat.completion.chunk', created: 1700000000, model: 'chat-fake', choices: [], usage });
      for (const c of chunks) {
        const line = `data: ${JSON.stringify(c)}\n\n`;
        const half = Math.floor(line.length / 2);
        res.write(line.slice(0, half));
        await new Promise((r) => setTimeout(r, 1));
        res.write(line.slice(half));
      }
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, requests, close: () => new Promise((r) => server.close(r)) };
}
