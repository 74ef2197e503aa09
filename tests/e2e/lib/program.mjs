// The shipped program as the end-to-end tests drive it: started in a home of
// the test's own on ports of its own, waited for by the event it is about
// (its port answering, a line it writes), and ended with SIGTERM and a wait
// for its exit before anything of its home is removed. The time limits here
// only guard against a hang; none of them judges a pass.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// How long a wait may take before it counts as a hang: a loaded machine
// running the sanitizer build can be slow by minutes, never by this much.
export const HANG_MS = 240000;
// How long a program may take to end after SIGTERM before it is killed.
export const STOP_MS = 60000;
// How many times a start is tried again when its port was taken meanwhile.
const PORT_TRIES = 5;

// A loopback port nobody listens on, for a program of this test to bind. It
// lies below the range the OS hands out for port 0 and outgoing connections,
// so no other test's OS-chosen port can take it before the program binds it,
// and a reservation file (removed when this process ends) keeps it from the
// other tests that pick this way.
export async function freePort() {
  const below = ephemeralStart();
  if (below - LOWEST_PORT < 1000) return osChosenPort();
  for (;;) {
    const port = LOWEST_PORT + Math.floor(Math.random() * (below - LOWEST_PORT));
    if (reserve(port) && await bindable(port)) return port;
  }
}

// The lowest port picked by freePort: clear of the well-known and registered
// services that may listen on a developer's machine.
const LOWEST_PORT = 20000;
const reservations = path.join(os.tmpdir(), 'vv-e2e-ports');
const reserved = [];

function ephemeralStart() {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    return 0;
  }
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}

function reserve(port) {
  const file = path.join(reservations, String(port));
  fs.mkdirSync(reservations, { recursive: true });
  for (let tries = 0; tries < 2; ++tries) {
    try {
      fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
      if (reserved.length === 0) process.once('exit', () => { for (const f of reserved) try { fs.rmSync(f, { force: true }); } catch {} });
      reserved.push(file);
      return true;
    } catch {
      // Held by a test process that has ended: taken over.
      let owner = 0;
      try { owner = Number(fs.readFileSync(file, 'utf8')); } catch {}
      // (A file still empty is one being written.)
      if (!owner || alive(owner)) return false;
      try { fs.rmSync(file, { force: true }); } catch {}
    }
  }
  return false;
}

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

function osChosenPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

// `ms` guards against a hang; a caller's smaller figure is raised to HANG_MS.
export async function until(what, check, ms = HANG_MS) {
  const end = Date.now() + Math.max(ms, HANG_MS);
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The helper's /backend/status document, or null while it does not answer.
export async function backendStatus(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/backend/status`, { signal: AbortSignal.timeout(10000) });
    return res.status === 200 ? await res.json() : null;
  } catch {
    return null;
  }
}

function programEnv(dir, extraEnv) {
  return { ...process.env, HOME: dir, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: path.join(dir, '.codex'), ...extraEnv };
}

// Gives `child` what every started program carries: `stderrText` (and
// `stdoutText` when its output is read), `exited` (a promise of
// { code, signal }) and `stop()`.
function tracked(child) {
  child.stderrText = '';
  child.stdoutText = '';
  child.stderr?.on('data', (d) => (child.stderrText += d));
  child.stdout?.on('data', (d) => (child.stdoutText += d));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.stop = () => stopProgram(child);
  return child;
}

// Starts VV_BIN (or `options.bin`) with HOME (and the Codex home) inside
// `dir`; `options.env` is the whole environment when given.
export function startProgram(dir, args, extraEnv = {}, options = {}) {
  const child = spawn(options.bin ?? process.env.VV_BIN, args, {
    env: options.env ?? programEnv(dir, extraEnv),
    cwd: options.cwd,
    stdio: ['ignore', options.stdout ? 'pipe' : 'ignore', 'pipe'],
  });
  return tracked(child);
}

function hasEnded(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Ends `child` with SIGTERM and waits for its exit; one that is still running
// after `bound` ms is killed, and the stop fails saying so. Gives the exit.
export async function stopProgram(child, bound = STOP_MS) {
  if (!child) return null;
  if (!child.exited) {
    if (hasEnded(child)) return { code: child.exitCode, signal: child.signalCode };
    tracked(child);
  }
  if (hasEnded(child)) return child.exited;

  child.kill('SIGTERM');
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), bound); });
  const exit = await Promise.race([child.exited, late]);
  clearTimeout(timer);
  if (exit) return exit;
  child.kill('SIGKILL');
  await child.exited;
  throw new Error(`${path.basename(child.spawnfile)} did not end within ${bound} ms of SIGTERM and was killed with SIGKILL\n${child.stderrText}`);
}

// The exit of a program that ends by itself; one still running after
// `limit` ms counts as hung: it is stopped and the wait fails saying so.
export async function exitOf(child, limit = HANG_MS) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), limit); });
  const exit = await Promise.race([child.exited, late]);
  clearTimeout(timer);
  if (exit) return exit;
  await stopProgram(child).catch(() => {});
  throw new Error(`${path.basename(child.spawnfile)} did not end by itself within ${limit} ms\n${child.stderrText}`);
}

// Stops every program given (all of them, even when one fails) and only then
// removes `dir`. A failed stop is reported after the removal.
export async function stopAndRemove(dir, ...children) {
  const stops = await Promise.allSettled(children.filter(Boolean).map((c) => stopProgram(c)));
  if (dir && !process.env.VV_KEEP_SANDBOX) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
  const failed = stops.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
}

// Waits until `ready()` holds while `child` runs; a child that ends first
// fails the wait with what it wrote.
async function whileRunning(child, what, ready) {
  await until(what, async () => {
    if (hasEnded(child)) throw new Error(`the program ended (${child.exitCode ?? child.signalCode}) before ${what}\n${child.stderrText}`);
    return ready();
  });
}

// The helper's start-up tells of a port another program holds.
function portTaken(child, port) {
  return child.stderrText.includes(`helper 端口 ${port} `) || child.stderrText.includes(`等待端口 ${port} 释放`);
}

// Whether process `pid` holds the listening socket on loopback `port`: what
// answers there is this program, not another test's that took the port.
export function listensOn(pid, port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && f[1].endsWith(hex)) inodes.add(`socket:[${f[9]}]`);
    }
  }
  if (inodes.size === 0) return false;
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try { return inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`)); } catch { return false; }
    });
  } catch {
    return false;
  }
}

// The program in helper-only mode in `dir` on a free port of its own, once the
// port answers as the helper. A port some other program took between the pick
// and the bind is given up for another. `prepare(port)`, when given, writes
// what names the port before each start; `descriptors`, when given, is the
// program's limit of open descriptors (set by prlimit, which then becomes the
// program). The child gains `port`.
export async function startHelper(dir, { args = [], env = {}, port: wanted, prepare, descriptors } = {}) {
  for (let attempt = 1; ; ++attempt) {
    const port = wanted ?? await freePort();
    if (prepare) await prepare(port);
    const helperArgs = ['--helper-only', '--helper-port', String(port), ...args];
    const child = descriptors === undefined
      ? startProgram(dir, helperArgs, env)
      : startProgram(dir, [`--nofile=${descriptors}`, '--', process.env.VV_BIN, ...helperArgs], env, { bin: 'prlimit' });
    child.port = port;
    let taken = false;
    try {
      await whileRunning(child, `the helper to answer on port ${port}`, async () => {
        if (wanted === undefined && portTaken(child, port)) { taken = true; return true; }
        return listensOn(child.pid, port) && (await backendStatus(port)) !== null;
      });
    } catch (e) {
      await stopProgram(child).catch(() => {});
      throw e;
    }
    if (!taken) return child;
    await stopProgram(child);
    if (attempt >= PORT_TRIES) throw new Error(`port after port was taken before the helper bound it\n${child.stderrText}`);
  }
}

// A line `pattern` matches in what `child` writes to `stream` ('stdout' or
// 'stderr'), as soon as it is written; gives the match.
export function lineFrom(child, pattern, stream = 'stderr') {
  return new Promise((resolve, reject) => {
    const key = stream === 'stdout' ? 'stdoutText' : 'stderrText';
    const look = () => {
      const m = child[key].match(pattern);
      if (m) { child[stream].off('data', onData); child.off('exit', onExit); resolve(m); }
      return !!m;
    };
    const onData = () => { setImmediate(look); };
    const onExit = (code, signal) => {
      setImmediate(() => { if (!look()) reject(new Error(`the program ended (${code ?? signal}) before writing ${pattern}\n${child.stderrText}`)); });
    };
    if (look()) return;
    child[stream].on('data', onData);
    child.once('exit', onExit);
  });
}

// One of the test programs in VV_TOOLS_DIR that serve on an OS-chosen port
// (`--port 0`) and print "listening N"; the child gains `port`.
export async function startTool(dir, name, args, extraEnv = {}, options = {}) {
  const child = startProgram(dir, args, extraEnv, { ...options, bin: path.join(process.env.VV_TOOLS_DIR, name), stdout: true });

  try {
    child.port = Number((await lineFrom(child, /listening (\d+)/, 'stdout'))[1]);
  } catch (e) {
    await stopProgram(child).catch(() => {});
    throw e;
  }
  return child;
}

export const codexBin = path.join(process.env.VV_SOURCE_DIR ?? '.', 'tests', 'e2e', 'node_modules', '.bin', 'codex');

// Runs a client program to its end: { code, out, err }. `limit` guards
// against a hang (the run is killed and the promise rejects saying so).
export function runClient(bin, args, { env, cwd, limit = HANG_MS } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let hung = false;
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => { hung = true; child.kill('SIGKILL'); }, Math.max(limit, HANG_MS));
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (hung) reject(new Error(`${path.basename(bin)} ${args[0] ?? ''} hung and was killed\n${err}`));
      else resolve({ code, out, err });
    });
  });
}

// `codex exec` with `args` (the run's own flags and prompt).
export function runCodex(args, options) {
  return runClient(codexBin, ['exec', ...args], options);
}

// Writes the config.toml of a Codex home whose provider is the helper on
// `port`, asking for `model`, its key read from the variable `envKey`; Codex
// retries nothing itself unless `ownRetries`; `extra` lines go last.
export function writeHelperCodexConfig(codexHome, { port, model, envKey, ownRetries = false, extra = [] }) {
  fs.mkdirSync(codexHome, { recursive: true });
  fs.writeFileSync(path.join(codexHome, 'config.toml'), [
    `model = "${model}"`,
    'model_provider = "vvhelper"',
    '[model_providers.vvhelper]',
    'name = "VV helper"',
    `base_url = "http://127.0.0.1:${port}/v1"`,
    'wire_api = "responses"',
    `env_key = "${envKey}"`,
    ...(ownRetries ? [] : ['request_max_retries = 0', 'stream_max_retries = 0']),
    ...extra,
    '',
  ].join('\n'));
}
