// The shipped program as the end-to-end tests drive it: a free loopback port,
// a start in a home of the test's own, and waits with a time limit.
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

export async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The helper's /backend/status document, or null while it does not answer.
export async function backendStatus(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/backend/status`, { signal: AbortSignal.timeout(2000) });
    return res.status === 200 ? await res.json() : null;
  } catch {
    return null;
  }
}

// Starts VV_BIN with HOME (and the Codex home) inside `dir`; the child gains
// `stderrText` and `exited` (a promise of { code, signal }).
export function startProgram(dir, args, extraEnv = {}) {
  const child = spawn(process.env.VV_BIN, args, {
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: path.join(dir, '.codex'), ...extraEnv },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderrText = '';
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}
