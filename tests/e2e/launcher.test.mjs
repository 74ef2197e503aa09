// Full mode against the Codex app stand-in (headless Chromium started with the
// flags the launcher passes): the launch, the DevTools target list, the status
// file, taking over a running copy, living exactly as long as the app, and the
// helper-port conflict answered by the manager stand-in.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import WebSocket from 'ws';

import { HANG_MS, freePort, stopProgram, until as untilDone } from './lib/program.mjs';

const toolBuilt = path.join(process.env.VV_TOOLS_DIR ?? '', 'vvtool_launcher');
const standin = path.join(process.env.VV_BINARY_DIR ?? '', 'standins', 'codex_app_standin');
const manager = path.join(process.env.VV_SOURCE_DIR ?? '.', 'tests/support/standins/launcher-manager.sh');

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

function sandbox() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-launcher-e2e-'));
  const env = { ...process.env, HOME: home };
  for (const k of ['CODEX_HOME', 'VANDREL_TEST_INSTANCE_ROOT', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'LOCALAPPDATA',
                   'ProgramFiles', 'ProgramW6432', 'CODEX_THREAD_ID'])
    delete env[k];
  env.VV_STANDIN_ARGS_FILE = path.join(home, 'standin-args.txt');
  // The launcher under the name the process rules know it by.
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  const tool = path.join(bin, 'vandrel-vivaze');
  fs.copyFileSync(toolBuilt, tool);
  fs.chmodSync(tool, 0o755);
  const ports = new Set();
  cleanups.push(async () => {
    await killStrays(home, ports);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  });
  return { home, env, tool, data: path.join(home, '.veroriroveruz'), ports };
}

function install(dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(standin, path.join(dir, name));
  fs.chmodSync(path.join(dir, name), 0o755);
  return dir;
}

// Processes left by a test: found by id through their command lines (our
// sandbox folder or one of our DevTools ports), ended one by one, and waited
// for until they are gone.
async function killStrays(home, ports) {
  const left = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let cmd;
    try { cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8'); } catch { continue; }
    const ours = cmd.includes(home) || [...ports].some((p) => cmd.includes(`--remote-debugging-port=${p}\0`));
    if (ours) try { process.kill(Number(entry), 'SIGKILL'); left.push(Number(entry)); } catch {}
  }
  await untilDone('the stray processes to end', () => left.every((pid) => !alive(pid)));
}

function run(s, args, extraEnv = {}) {
  const r = spawnSync(s.tool, args, { env: { ...s.env, ...extraEnv }, encoding: 'utf8', timeout: HANG_MS });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// Starts `full` and follows its JSON progress lines.
function startFull(s, args, extraEnv = {}) {
  const child = spawn(s.tool, ['full', ...args], { env: { ...s.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let buffer = '';
  let stderr = '';
  child.stdout.on('data', (d) => {
    buffer += d;
    let i;
    while ((i = buffer.indexOf('\n')) >= 0) {
      const line = JSON.parse(buffer.slice(0, i));
      buffer = buffer.slice(i + 1);
      lines.push(line);
      for (const w of [...waiters]) if (w.pred(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    }
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve({ code, at: Date.now() })));
  cleanups.push(() => stopProgram(child));
  return {
    child, lines, exited, stderr: () => stderr,
    // `ms` guards against a hang: a smaller figure is raised to HANG_MS.
    waitFor(pred, ms = HANG_MS) {
      ms = Math.max(ms, HANG_MS);
      const found = lines.find(pred);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`no matching line in ${ms} ms: ${JSON.stringify(lines)} ${stderr}`)), ms);
        waiters.push({ pred, resolve: (l) => { clearTimeout(t); resolve(l); } });
      });
    },
  };
}

function getJson(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/json', timeout: 3000 }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('timeout')));
  });
}

async function waitForPage(port, ms = HANG_MS) {
  const deadline = Date.now() + Math.max(ms, HANG_MS);
  for (;;) {
    try {
      const targets = await getJson(port);
      const page = targets.find((t) => t.type === 'page' && t.webSocketDebuggerUrl && t.title === 'ChatGPT');
      if (page) return page;
    } catch {}
    if (Date.now() > deadline) throw new Error(`no DevTools page on ${port}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

function codexPids(dir) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`).startsWith(dir + '/')) out.push(Number(entry));
    } catch {}
  }
  return out;
}

function alive(pid) {
  try { process.kill(pid, 0); } catch { return false; }
  try { return !/\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
}

// `ms` guards against a hang: a smaller figure is raised to HANG_MS.
async function until(pred, ms, what) {
  const deadline = Date.now() + Math.max(ms, HANG_MS);
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function pageServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>ChatGPT</title><div id="root">Codex stand-in</div>');
    });
    server.listen(0, '127.0.0.1', () => {
      cleanups.push(() => new Promise((r) => server.close(r)));
      resolve(`http://127.0.0.1:${server.address().port}/`);
    });
  });
}

function evaluate(wsUrl, expression) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(wsUrl);
    ws.on('open', () => ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } })));
    ws.on('message', (m) => {
      const msg = JSON.parse(m);
      if (msg.id === 1) { ws.close(); resolve(msg.result); }
    });
    ws.on('error', reject);
  });
}

test('full mode launches the app with its DevTools port, records the status and follows the app out', async () => {
  const s = sandbox();
  const app = install(path.join(s.home, 'Programs', 'Codex'), 'Codex.exe');
  run(s, ['write-settings', '--app-path', app]);
  const debugPort = await freePort();
  s.ports.add(debugPort);
  const page = await pageServer();
  const full = startFull(s, ['--debug-port', String(debugPort)], { VV_STANDIN_PAGE: page, CODEX_THREAD_ID: 'thread-of-the-launcher' });

  const launched = await full.waitFor((l) => l.event === 'launched');
  assert.equal(launched.debug_port, debugPort);
  assert.equal(launched.command[0], path.join(app, 'Codex.exe'));
  assert.deepEqual(launched.command.slice(1), [`--remote-debugging-port=${debugPort}`, `--remote-allow-origins=http://127.0.0.1:${debugPort}`]);

  const status = JSON.parse(fs.readFileSync(path.join(s.data, 'latest-status.json'), 'utf8'));
  assert.equal(status.status, 'running');
  assert.equal(status.message, 'VerorirOveruz launcher ready');
  assert.equal(status.debug_port, debugPort);
  assert.equal(status.codex_app, app);

  const target = await waitForPage(debugPort);
  assert.equal(target.title, 'ChatGPT');
  const args = fs.readFileSync(s.env.VV_STANDIN_ARGS_FILE, 'utf8').split('\n');
  assert.ok(args.includes(`--remote-debugging-port=${debugPort}`));

  // The local-storage clean-up script, run in the page for real.
  const expression = run(s, ['sanitize-expression']);
  const usage = { days: { d1: { turns: { a: { model: 'gpt-5[1m]' }, b: { model: 'a[x][y]' }, c: { model: 'm[]' },
                                         d: { model: 'm[x]z' }, e: { model: 'plain' } } } } };
  await evaluate(target.webSocketDebuggerUrl, `localStorage.setItem("__codexDailyTokenUsageV1", ${JSON.stringify(JSON.stringify(usage))})`);
  const first = await evaluate(target.webSocketDebuggerUrl, expression);
  assert.deepEqual(first.result.value, { changed: true, cleanedTurns: 2 });
  const stored = await evaluate(target.webSocketDebuggerUrl, 'localStorage.getItem("__codexDailyTokenUsageV1")');
  const models = Object.values(JSON.parse(stored.result.value).days.d1.turns).map((t) => t.model);
  assert.deepEqual(models, ['gpt-5', 'a[x]', 'm[]', 'm[x]z', 'plain']);
  await evaluate(target.webSocketDebuggerUrl, 'localStorage.removeItem("__codexDailyTokenUsageV1")');
  const none = await evaluate(target.webSocketDebuggerUrl, expression);
  assert.deepEqual(none.result.value, { changed: false, cleanedTurns: 0, reason: 'not found' });

  // The app ends (its window closed): the launcher follows within three re-checks.
  const [codex] = codexPids(app);
  assert.ok(codex, 'the Codex process runs from the install');
  const endedAt = Date.now();
  process.kill(codex, 'SIGTERM');
  const exit = await full.exited;
  assert.equal(exit.code, 0, full.stderr());
  assert.ok(full.lines.some((l) => l.event === 'exited' && l.ok));
  const took = exit.at - endedAt;
  // Not before the first re-check; the upper bound only guards against a hang.
  assert.ok(took >= 3000 && took < HANG_MS, `followed the app out after ${took} ms`);
  await until(() => codexPids(app).length === 0, 5000, 'no process of the install left');
});

test('a launcher-started copy whose DevTools port is silent is taken over', async () => {
  const s = sandbox();
  const app = install(path.join(s.home, 'Programs', 'Codex'), 'Codex.exe');
  run(s, ['write-settings', '--app-path', app]);
  const firstPort = await freePort();
  const secondPort = await freePort();
  s.ports.add(firstPort);
  s.ports.add(secondPort);

  const first = startFull(s, ['--debug-port', String(firstPort)]);
  await first.waitFor((l) => l.event === 'launched');
  await waitForPage(firstPort);
  const [old] = codexPids(app);

  // Another launch with another port: the running copy cannot be driven on it.
  const second = startFull(s, ['--debug-port', String(secondPort)]);
  await second.waitFor((l) => l.event === 'launched');
  await until(() => !alive(old), 6000, 'the old copy is stopped');
  await waitForPage(secondPort);
  const log = fs.readFileSync(path.join(s.data, 'vandrel-vivaze.log'), 'utf8');
  assert.match(log, new RegExp(`launcher\\.takeover_running_codex .*debug_port=${secondPort}`));

  // The first launcher lives on while a launcher-started Codex of its install runs.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(first.child.exitCode, null);
  for (const pid of codexPids(app)) process.kill(pid, 'SIGTERM');
  const [a, b] = await Promise.all([first.exited, second.exited]);
  assert.equal(a.code, 0);
  assert.equal(b.code, 0);
  await until(() => codexPids(app).length === 0, 5000, 'no process of the install left');
});

// A test instance with its own ports and an aggregate relay, so that the
// helper is needed on the instance's helper port, which a foreign program holds.
async function conflictSetup(s) {
  const root = path.join(s.data, 'instances', 'codex-test');
  const app = install(path.join(root, 'app'), 'ChatGPT.exe');
  const debugPort = await freePort();
  const helperPort = await freePort();
  s.ports.add(debugPort);
  fs.mkdirSync(s.data, { recursive: true });
  fs.writeFileSync(path.join(s.data, 'codex-instance.json'), JSON.stringify({
    appPath: app, codexHome: path.join(root, 'home'), userDataPath: path.join(root, 'electron'), debugPort, helperPort,
  }));
  run(s, ['write-settings', '--app-path', app, '--enhancements', 'on', '--relay', 'aggregate']);
  const holder = spawn(process.execPath, ['-e', `require('net').createServer().listen(${helperPort}, '127.0.0.1', () => console.log('up'))`],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  cleanups.push(() => stopProgram(holder));
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  return { root, app, debugPort, helperPort, holder };
}

test('a foreign program on the helper port is ended once the manager approves', async () => {
  const s = sandbox();
  const c = await conflictSetup(s);
  const holderExit = new Promise((r) => c.holder.on('exit', r));
  const full = startFull(s, ['--manager', manager], { VV_MANAGER_DECISION: 'kill' });
  await full.waitFor((l) => l.event === 'helper_port_busy' && l.port === c.helperPort);
  await holderExit;
  await full.waitFor((l) => l.event === 'helper_listening' && l.port === c.helperPort);
  const launched = await full.waitFor((l) => l.event === 'launched', 60000);
  assert.equal(launched.debug_port, c.debugPort);
  assert.equal(launched.helper_port, c.helperPort);
  assert.ok(launched.command.includes(`--user-data-dir=${path.join(c.root, 'electron')}`));
  assert.ok(full.lines.some((l) => l.event === 'status' && l.status === 'running'));
  assert.ok(!fs.existsSync(path.join(s.data, 'port-conflict-request.json')));
  assert.ok(!fs.existsSync(path.join(s.data, 'port-conflict-answer.json')));
  const log = fs.readFileSync(path.join(s.data, 'vandrel-vivaze.log'), 'utf8');
  assert.match(log, /helper\.bind_user_approved_kill/);

  for (const pid of codexPids(c.app)) process.kill(pid, 'SIGTERM');
  assert.equal((await full.exited).code, 0);
  await until(() => codexPids(c.app).length === 0, 5000, 'no process of the install left');
});

test('a refusal keeps the foreign program and fails the launch before the app starts', async () => {
  const s = sandbox();
  const c = await conflictSetup(s);
  const full = startFull(s, ['--manager', manager], { VV_MANAGER_DECISION: 'deny' });
  const failed = await full.waitFor((l) => l.event === 'failed', 60000);
  assert.equal(failed.stage, 'codex_helper');
  assert.equal(failed.message,
    `端口 ${c.helperPort} 被第三方进程「node」(pid ${c.holder.pid}) 占用；你选择保留该进程，本地服务无法启动。可在结束该进程后重试，或调整其端口配置`);
  assert.equal((await full.exited).code, 1);
  assert.ok(alive(c.holder.pid));
  const status = JSON.parse(fs.readFileSync(path.join(s.data, 'latest-status.json'), 'utf8'));
  assert.equal(status.status, 'failed');
  assert.equal(status.message, failed.message);
  assert.deepEqual(codexPids(c.app), []);
});
