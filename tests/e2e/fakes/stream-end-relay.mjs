// A loopback relay for how streams end. It speaks Responses (/v1/responses),
// Chat Completions (/v1/chat/completions) and Messages (/v1/messages); the
// request's model names what the answer does:
//   'cut'        a few events of a chunked stream, then the socket is reset
//   'stall'      the head and the first event, then nothing
//   'keepalive'  the head, then only `: keep-alive` comments every 100 ms
//   'done-hang'  (Chat) the whole stream with `data: [DONE]`, then the chunked
//                answer is held open
//   'whole'      one application/json answer (a Response object, or an error
//                when the request's input says "error"), whatever was asked
//   'events'     a complete event stream, whatever was asked
//   'limited'    429 with the relay's Retry-After and retry-after-ms
//   'bom'        one whole JSON answer that starts with a byte-order mark
//   'coded'      a body in a content coding the client never offered
//   'moved'      a 307 redirect to another address
//   'label-json', 'label-text', 'label-none'
//                a complete event stream labelled application/json,
//                text/plain or with no content type at all
//   'no-end'     a few events of a chunked stream that ends cleanly, with no
//                terminal event
//   'fin-early'  a few events of a close-delimited stream, then the relay
//                closes its side (a FIN) before the terminal event
//   'cut-inside' a few events and half of the next, then the socket is reset
//   anything else: a complete stream
// Every request is recorded with `closed`, a promise that resolves when its
// connection closes, so that a test waits for the relay to see the end.
import http from 'node:http';
import { runCodex, writeHelperCodexConfig } from '../lib/program.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const KEEPALIVE_MS = 100;
// No stream is held longer than this, whatever happens to the test.
const HOLD_LIMIT_MS = 60000;

function sse(event, data) {
  return (event ? `event: ${event}\n` : '') + `data: ${JSON.stringify(data)}\n\n`;
}

function responseObject(status, text) {
  const output = text === null ? [] : [{
    type: 'message', id: 'msg_1', status: 'completed', role: 'assistant',
    content: [{ type: 'output_text', text, annotations: [] }],
  }];
  return {
    id: 'resp_fake', object: 'response', created_at: 1700000000, status, model: 'fake', output,
    usage: status === 'completed' ? { input_tokens: 5, output_tokens: 2, total_tokens: 7 } : null,
  };
}

function responsesEvents() {
  return [
    sse('response.created', { type: 'response.created', sequence_number: 0, response: responseObject('in_progress', null) }),
    sse('response.output_item.added', { type: 'response.output_item.added', sequence_number: 1, output_index: 0,
      item: { type: 'message', id: 'msg_1', status: 'in_progress', role: 'assistant', content: [] } }),
    sse('response.content_part.added', { type: 'response.content_part.added', sequence_number: 2, item_id: 'msg_1',
      output_index: 0, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } }),
    sse('response.output_text.delta', { type: 'response.output_text.delta', sequence_number: 3, item_id: 'msg_1',
      output_index: 0, content_index: 0, delta: 'Hello ' }),
    sse('response.output_text.delta', { type: 'response.output_text.delta', sequence_number: 4, item_id: 'msg_1',
      output_index: 0, content_index: 0, delta: 'there' }),
    sse('response.output_text.done', { type: 'response.output_text.done', sequence_number: 5, item_id: 'msg_1',
      output_index: 0, content_index: 0, text: 'Hello there' }),
    sse('response.output_item.done', { type: 'response.output_item.done', sequence_number: 6, output_index: 0,
      item: responseObject('completed', 'Hello there').output[0] }),
    sse('response.completed', { type: 'response.completed', sequence_number: 7, response: responseObject('completed', 'Hello there') }),
  ];
}

function chatChunk(delta, finish = null) {
  return { id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 1700000000, model: 'fake',
    choices: [{ index: 0, delta, finish_reason: finish }] };
}

function chatEvents() {
  return [
    sse(null, chatChunk({ role: 'assistant', content: '' })),
    sse(null, chatChunk({ content: 'Hello ' })),
    sse(null, chatChunk({ content: 'there' })),
    sse(null, chatChunk({}, 'stop')),
    'data: [DONE]\n\n',
  ];
}

function messagesEvents() {
  const message = { id: 'msg_fake', type: 'message', role: 'assistant', model: 'fake', content: [],
    stop_reason: null, stop_sequence: null, usage: { input_tokens: 5, output_tokens: 1 } };
  return [
    sse('message_start', { type: 'message_start', message }),
    sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
    sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Hello ' } }),
    sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'there' } }),
    sse('content_block_stop', { type: 'content_block_stop', index: 0 }),
    sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 2 } }),
    sse('message_stop', { type: 'message_stop' }),
  ];
}

function eventsFor(url) {
  if (url.startsWith('/v1/chat/completions')) return chatEvents();
  if (url.startsWith('/v1/messages')) return messagesEvents();
  return responsesEvents();
}

function wholeAnswer(url, parsed) {
  if (JSON.stringify(parsed.input ?? '').includes('error')) {
    return { error: { message: 'Invalid token (request id: 2025abc)', type: 'new_api_error', code: 'invalid_token' } };
  }
  if (url.startsWith('/v1/chat/completions')) {
    return { id: 'chatcmpl-fake', object: 'chat.completion', created: 1700000000, model: 'fake',
      choices: [{ index: 0, message: { role: 'assistant', content: 'Hello there' }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 } };
  }
  return responseObject('completed', 'Hello there');
}

export async function startStreamEndRelay() {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      let parsed = {};
      try { parsed = JSON.parse(body); } catch { /* not JSON: a complete stream */ }
      const seen = { url: req.url, model: parsed.model, headers: req.headers, body };
      seen.closed = new Promise((resolve) => res.socket.once('close', resolve));
      requests.push(seen);
      const events = eventsFor(req.url);
      const behaviour = parsed.model;
      if (behaviour === 'limited') {
        res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '7', 'retry-after-ms': '7000' });
        res.end(JSON.stringify({ error: { message: 'slow down', type: 'rate_limit_error' } }));
        return;
      }
      if (behaviour === 'bom') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('\ufeff' + JSON.stringify(wholeAnswer(req.url, parsed)));
        return;
      }
      if (behaviour === 'coded') {
        res.writeHead(200, { 'content-type': parsed.stream ? 'text/event-stream' : 'application/json', 'content-encoding': 'compress' });
        res.end(Buffer.from([0x1f, 0x9d, 0x90, 0x00]));
        return;
      }
      if (behaviour === 'moved') {
        res.writeHead(307, { location: 'http://relay.invalid/v1/elsewhere' });
        res.end();
        return;
      }
      if (behaviour === 'whole') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(wholeAnswer(req.url, parsed)));
        return;
      }
      const LABELS = { 'label-json': 'application/json', 'label-text': 'text/plain' };
      if (behaviour in LABELS || behaviour === 'label-none') {
        res.writeHead(200, behaviour in LABELS ? { 'content-type': LABELS[behaviour] } : {});
        res.end(events.join(''));
        return;
      }
      if (behaviour === 'fin-early') {
        const socket = res.socket;
        res.detachSocket(socket);
        socket.end('HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n' +
          events.slice(0, 3).join(''));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.flushHeaders();
      const hold = setTimeout(() => res.socket.destroy(), HOLD_LIMIT_MS);
      res.socket.once('close', () => clearTimeout(hold));
      if (behaviour === 'cut') {
        res.write(events.slice(0, 3).join(''), () => res.socket.resetAndDestroy());
      } else if (behaviour === 'cut-inside') {
        const half = events[3].slice(0, Math.floor(events[3].length / 2));
        res.write(events.slice(0, 3).join('') + half, () => res.socket.resetAndDestroy());
      } else if (behaviour === 'no-end') {
        clearTimeout(hold);
        res.end(events.slice(0, 3).join(''));
      } else if (behaviour === 'stall') {
        res.write(events[0]);
      } else if (behaviour === 'keepalive') {
        const beat = setInterval(() => res.write(': keep-alive\n\n'), KEEPALIVE_MS);
        res.socket.once('close', () => clearInterval(beat));
      } else if (behaviour === 'done-hang') {
        res.write(events.join(''));
      } else {
        clearTimeout(hold);
        res.end(events.join(''));
      }
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.once('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}

// Makes a relay profile of `protocol` at this relay the active selection of
// the settings in `home` (the helper reads them per request).
export function useRelayProfile(home, relayUrl, protocol) {
  const profile = {
    id: protocol, name: `Fake ${protocol}`, upstreamBaseUrl: `${relayUrl}/v1`, apiKey: 'sk-stream-end-relay',
    protocol, relayMode: 'pureApi',
  };
  mkdirSync(path.join(home, '.veroriroveruz'), { recursive: true });
  writeFileSync(path.join(home, '.veroriroveruz', 'settings.json'), JSON.stringify({
    relayProfiles: [profile], activeRelayId: protocol, relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: protocol },
  }));
}

// Runs one `codex exec` turn in a Codex home of its own under `home`, its
// provider the helper at `port` asking for `model`, with no retries and the
// extra config lines given. Resolves with its exit code and all it printed.
export async function runCodexTurn(home, port, model, extra = []) {
  const codexHome = path.join(home, 'codex-home');
  writeHelperCodexConfig(codexHome, { port, model, envKey: 'VV_STREAM_END_KEY', extra });
  const r = await runCodex(['--skip-git-repo-check', 'Say hello.'], {
    env: { ...process.env, HOME: home, CODEX_HOME: codexHome, VV_STREAM_END_KEY: 'placeholder' },
  });
  return { code: r.code, out: r.out + r.err };
}
