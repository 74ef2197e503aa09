// Makes a genuine Codex home with the real Codex CLI: `codex exec` runs
// against a loopback fake Responses relay, so state_5.sqlite, logs_2.sqlite
// and the rollout files are the client's own. Usage:
//   node make_codex_home.mjs <home> [--provider NAME] [--threads N] [--tool]
//                            [--cwd DIR]... [--resume ID] [--delay MS] [--model ID]
//                            [--hold FILE]
// --hold makes the relay answer only once FILE exists, so that a test can act
// while Codex is in the middle of a turn.
// Prints one JSON line: {"home": ..., "threads": [{"prompt": ..., "cwd": ...}]}.
// Each run appends to an existing home, so a home can hold threads of
// several providers and workspaces.
import http from 'node:http';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const codexBin = process.env.VV_CODEX_BIN ?? path.join(here, '..', 'e2e', 'node_modules', '.bin', 'codex');

function sse(events) {
  return events.map((e, i) => `event: ${e.type}\ndata: ${JSON.stringify({ ...e, sequence_number: i })}\n\n`).join('');
}

function textAnswer(model, text, n) {
  const base = { id: `resp_${n}`, object: 'response', created_at: 1700000000, model, status: 'in_progress', output: [] };
  const msg = { id: `msg_${n}`, type: 'message', role: 'assistant', status: 'in_progress', content: [] };
  const part = { type: 'output_text', text, annotations: [] };
  const done = { ...msg, status: 'completed', content: [part] };
  return sse([
    { type: 'response.created', response: base },
    { type: 'response.output_item.added', output_index: 0, item: msg },
    { type: 'response.content_part.added', item_id: msg.id, output_index: 0, content_index: 0, part: { ...part, text: '' } },
    { type: 'response.output_text.delta', item_id: msg.id, output_index: 0, content_index: 0, delta: text },
    { type: 'response.output_text.done', item_id: msg.id, output_index: 0, content_index: 0, text },
    { type: 'response.content_part.done', item_id: msg.id, output_index: 0, content_index: 0, part },
    { type: 'response.output_item.done', output_index: 0, item: done },
    { type: 'response.completed', response: { ...base, status: 'completed', output: [done], usage: { input_tokens: 11 + n, input_tokens_details: { cached_tokens: 2 }, output_tokens: 5, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 16 + n } } },
  ]);
}

function toolCall(model, n) {
  const base = { id: `resp_${n}`, object: 'response', created_at: 1700000000, model, status: 'in_progress', output: [] };
  const item = { id: `fc_${n}`, type: 'function_call', status: 'completed', call_id: `call_${n}`, name: 'exec_command', arguments: JSON.stringify({ cmd: 'echo fixture-tool-output' }) };
  return sse([
    { type: 'response.created', response: base },
    { type: 'response.output_item.added', output_index: 0, item: { ...item, arguments: '' } },
    { type: 'response.function_call_arguments.done', item_id: item.id, output_index: 0, arguments: item.arguments },
    { type: 'response.output_item.done', output_index: 0, item },
    { type: 'response.completed', response: { ...base, status: 'completed', output: [item], usage: { input_tokens: 9, input_tokens_details: { cached_tokens: 0 }, output_tokens: 4, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 13 } } },
  ]);
}

function whenExists(file, then) {
  if (!file || existsSync(file)) { then(); return; }
  setTimeout(() => whenExists(file, then), 20);
}

export async function startFixtureRelay({ delayMs = 0, holdFile = null } = {}) {
  let n = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":{"message":"no route"}}');
        return;
      }
      let parsed = {};
      try { parsed = JSON.parse(body); } catch { /* not JSON */ }
      const input = JSON.stringify(parsed.input ?? '');
      const wantsTool = input.includes('USE_TOOL') && !input.includes('function_call_output');
      n += 1;
      const reply = wantsTool ? toolCall(parsed.model ?? 'm', n) : textAnswer(parsed.model ?? 'm', `Fixture answer ${n}: **ok**`, n);
      setTimeout(() => whenExists(holdFile, () => {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.end(reply);
      }), delayMs);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, close: () => new Promise((r) => server.close(r)) };
}

export function writeConfig(home, provider, relayUrl, model = 'gpt-fixture') {
  mkdirSync(home, { recursive: true });
  writeFileSync(path.join(home, 'config.toml'), [
    `model = "${model}"`,
    `model_provider = "${provider}"`,
    ``,
    `[model_providers.${provider}]`,
    `name = "${provider}"`,
    `base_url = "${relayUrl}"`,
    `wire_api = "responses"`,
    `env_key = "FIXTURE_RELAY_KEY"`,
    ``,
  ].join('\n'));
}

// How long one Codex run may take before it counts as hung: a guard against a
// hang on a loaded machine, never the judge of a run that ends.
const HANG_MS = 240000;

export function runCodex(home, cwd, args, { timeoutMs = HANG_MS } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(codexBin, args, {
      cwd,
      env: { ...process.env, CODEX_HOME: home, FIXTURE_RELAY_KEY: 'sk-fixture', RUST_LOG: 'error' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`codex hung for ${timeoutMs} ms and was killed: ${err}`)); }, timeoutMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve({ out, err });
      else reject(new Error(`codex exited ${code}: ${err}`));
    });
  });
}

async function main() {
  const argv = process.argv.slice(2);
  const home = path.resolve(argv[0]);
  let provider = 'relay_a';
  let threads = 1;
  let tool = false;
  const cwds = [];
  let resume = null;
  let delayMs = 0;
  let model = 'gpt-fixture';
  let holdFile = null;
  for (let i = 1; i < argv.length; i += 1) {
    if (argv[i] === '--provider') provider = argv[++i];
    else if (argv[i] === '--threads') threads = Number(argv[++i]);
    else if (argv[i] === '--tool') tool = true;
    else if (argv[i] === '--cwd') cwds.push(path.resolve(argv[++i]));
    else if (argv[i] === '--resume') resume = argv[++i];
    else if (argv[i] === '--delay') delayMs = Number(argv[++i]);
    else if (argv[i] === '--model') model = argv[++i];
    else if (argv[i] === '--hold') holdFile = path.resolve(argv[++i]);
  }
  if (cwds.length === 0) cwds.push(path.join(home, '..', 'workspace'));
  const relay = await startFixtureRelay({ delayMs, holdFile });
  try {
    writeConfig(home, provider, relay.url, model);
    const made = [];
    for (let t = 0; t < threads; t += 1) {
      const cwd = cwds[t % cwds.length];
      mkdirSync(cwd, { recursive: true });
      const prompt = `${tool ? 'USE_TOOL ' : ''}fixture prompt ${t} for ${provider}`;
      const args = ['exec', '--skip-git-repo-check', '--dangerously-bypass-approvals-and-sandbox'];
      if (resume) args.push('resume', resume);
      args.push(prompt);
      await runCodex(home, cwd, args);
      made.push({ prompt, cwd });
    }
    process.stdout.write(`${JSON.stringify({ home, threads: made })}\n`);
  } finally {
    await relay.close();
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  main().catch((e) => { process.stderr.write(`${e.stack ?? e}\n`); process.exit(1); });
}
