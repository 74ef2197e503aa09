// Peak resident memory of the helper over one request body, for the body
// shapes that cost most as trees: many tools, many metadata members, and a
// conversation whose top-level key is written twice; a body that is no
// object (an array), and a key written with an escape. Each body is sent once
// per route to the shipped program in helper-only mode (a home of its own,
// a loopback relay that drains the body and answers a short JSON answer);
// the figure is the process's peak resident size during the request
// (VmHWM, reset through /proc/<pid>/clear_refs before it) above its resident
// size before it, as a multiple of the body.
//
// With --as-mb N each helper runs under an address-space limit of N MiB
// (prlimit): a body that made it abort would end its rows with no status.
//
//   node bench/proxy_memory_bench.mjs [--bin PATH] [--sizes 10,68] [--shapes tools,members,repeated,array,escaped] [--as-mb N]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const bin = arg('bin', 'build/release/app/vandrel-vivaze');
const sizes = arg('sizes', '10,68').split(',').map(Number);
const shapes = arg('shapes', 'tools,members,repeated').split(',');
const asMb = arg('as-mb', null);

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

// A relay that drains the body and answers in the form its route expects.
function startRelay() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      if (req.url.endsWith('/chat/completions')) {
        res.end(JSON.stringify({ id: 'c1', object: 'chat.completion', created: 1, model: 'm', choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }] }));
      } else {
        res.end(JSON.stringify({ id: 'r1', object: 'response', status: 'completed', model: 'm', output: [] }));
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/v1`, server })));
}

async function startHelper(relayUrl, protocol) {
  const dir = mkdtempSync(path.join(tmpdir(), 'vv-memory-bench-'));
  const data = path.join(dir, '.veroriroveruz');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    relayProfiles: [{ id: 'r', name: 'R', upstreamBaseUrl: relayUrl, apiKey: 'sk-bench', protocol, relayMode: 'pureApi' }],
    activeRelayId: 'r', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'r' },
  }));
  const port = await freePort();
  const child = spawn(bin, ['--helper-only', '--helper-port', String(port)], {
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: path.join(dir, '.codex') },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  child.exited = new Promise((r) => child.once('exit', r));
  if (asMb) execFileSync('prlimit', ['--pid', String(child.pid), `--as=${Number(asMb) * 1024 * 1024}`]);
  for (;;) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/backend/status`);
      if (r.status === 200) { await r.text(); break; }
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { child, port, dir };
}

const statusKib = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);

// Bodies of about `mb` megabytes.
function body(shape, mb, route) {
  const target = mb * 1e6;
  const parts = [];
  let size = 0;
  const push = (s) => { parts.push(s); size += s.length + 1; };
  const chat = route === 'chat';
  if (shape === 'tools') {
    for (let i = 0; size < target; i++)
      push(chat ? `{"type":"function","function":{"name":"t${i}","parameters":{"type":"object"}}}`
        : `{"type":"function","name":"t${i}","parameters":{"type":"object"}}`);
    const input = chat ? '"messages":[{"role":"user","content":"hi"}]' : '"input":"hi"';
    return `{"model":"m",${input},"tools":[${parts.join(',')}]}`;
  }
  if (shape === 'members') {
    for (let i = 0; size < target; i++) push(`"k${i}":"v"`);
    const input = chat ? '"messages":[{"role":"user","content":"hi"}]' : '"input":"hi"';
    return `{"model":"m",${input},"metadata":{${parts.join(',')}}}`;
  }
  if (shape === 'array') {
    for (let i = 0; size < target; i++) push(`{"k":${i}}`);
    return `[${parts.join(',')}]`;
  }
  if (shape === 'escaped') {
    for (let i = 0; size < target; i++) push(`{"type":"message","role":"user","content":"item ${i}"}`);
    return `{"mod\\u0065l":"m","input":[${parts.join(',')}]}`;
  }
  for (let i = 0; size < target; i++)
    push(chat ? `{"role":"user","content":"item ${i}"}` : `{"type":"message","role":"user","content":"item ${i}"}`);
  return chat ? `{"model":"m","messages":[${parts.join(',')}],"model":"m"}` : `{"model":"m","input":[${parts.join(',')}],"model":"m"}`;
}

async function measure(helper, route, text) {
  const pid = helper.child.pid;
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const before = statusKib(pid, 'VmRSS');
  const res = await fetch(`http://127.0.0.1:${helper.port}${route === 'chat' ? '/v1/chat/completions' : '/v1/responses'}`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: text,
  });
  await res.text().catch(() => '');
  const peak = statusKib(pid, 'VmHWM');
  return { status: res.status, peakMb: peak / 1024, aboveMb: (peak - before) / 1024, ratio: ((peak - before) * 1024) / text.length };
}

const relay = await startRelay();
const helpers = {
  responses: await startHelper(relay.url, 'responses'),
  translated: await startHelper(relay.url, 'chatCompletions'),
};
const routes = [['responses pass-through', helpers.responses, 'responses'], ['Chat translation', helpers.translated, 'responses'],
  ['chat pass-through', helpers.translated, 'chat']];
console.log('route                    shape     body MB  status  peak above idle (MB)  x body');
for (const mb of sizes) {
  for (const shape of shapes) {
    for (const [name, helper, route] of routes) {
      const text = body(shape, mb, route);
      const m = await measure(helper, route, text).catch((e) => ({ status: `failed: ${e.message}`, aboveMb: 0, ratio: 0 }));
      console.log(`${name.padEnd(24)} ${shape.padEnd(9)} ${(text.length / 1e6).toFixed(1).padStart(7)}  ${String(m.status).padStart(6)}  ${m.aboveMb.toFixed(1).padStart(20)}  ${m.ratio.toFixed(2).padStart(6)}`);
    }
  }
}
for (const h of Object.values(helpers)) {
  h.child.kill('SIGTERM');
  await h.child.exited;
  rmSync(h.dir, { recursive: true, force: true });
}
relay.server.close();
