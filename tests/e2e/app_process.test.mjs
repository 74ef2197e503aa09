// The launcher program itself: helper-only mode as a real process (serves,
// waits out a busy port, ends cleanly on SIGTERM) and the fatal event with
// exit code 1 when the helper cannot bind at all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

import { STOP_MS, freePort, lineFrom, startProgram, stopProgram, until } from './lib/program.mjs';

function home() {
  return mkdtempSync(path.join(tmpdir(), 'vv-app-e2e-'));
}

function start(dir, args, extraEnv = {}) {
  return startProgram(dir, args, { CODEX_HOME: '', ...extraEnv });
}

function logText(dir) {
  const p = path.join(dir, '.veroriroveruz', 'vandrel-vivaze.log');
  return existsSync(p) ? readFileSync(p, 'utf8') : '';
}

async function answers(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/backend/status`, { signal: AbortSignal.timeout(2000) });
    return res.status === 200;
  } catch {
    return false;
  }
}

// `ms` guards against a hang: a smaller figure is raised to the stop bound.
async function within(promise, ms, what) {
  ms = Math.max(ms, STOP_MS);
  let timer;
  const limit = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms)));
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

test('helper-only mode serves and ends cleanly on SIGTERM', async () => {
  const dir = home();
  const port = await freePort();
  const child = start(dir, ['--helper-only', '--helper-port', String(port)]);
  try {
    await until('the helper to answer', () => answers(port));
    child.kill('SIGTERM');
    const { code } = await within(child.exited, 15000, 'the shutdown');
    assert.equal(code, 0, child.stderrText);
    const log = logText(dir);
    assert.match(log, /launcher\.signal .* signal=15/);
    assert.match(log, /launcher\.shutdown_requested .* road=helper_only/);
    assert.doesNotMatch(log, /launcher\.fatal/);
    assert.equal(await answers(port), false);
  } finally {
    await stopProgram(child);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('helper-only mode waits out a busy port, then serves', async () => {
  const dir = home();
  const squatter = net.createServer((s) => s.destroy());
  const port = await new Promise((resolve) => squatter.listen(0, '127.0.0.1', () => resolve(squatter.address().port)));
  const child = start(dir, ['--helper-only', '--helper-port', String(port)]);
  try {
    await lineFrom(child, new RegExp(`helper 端口 ${port} `));
    assert.equal(child.exitCode, null, 'the launcher must not give up on a busy port');
    assert.doesNotMatch(logText(dir), /launcher\.fatal/);
    await new Promise((r) => squatter.close(r));
    await until('the helper to take the freed port', () => answers(port), 30000);
    child.kill('SIGTERM');
    const { code } = await within(child.exited, 15000, 'the shutdown');
    assert.equal(code, 0, child.stderrText);
  } finally {
    await stopProgram(child);
    squatter.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a helper that cannot bind ends the launcher with the fatal event and exit code 1', async () => {
  const dir = home();
  const port = await freePort();
  // An address of no local interface: the bind fails for good, not as a busy port.
  const child = start(dir, ['--helper-only', '--helper-port', String(port)], { TARNWICK_HELPER_BIND: '192.0.2.1' });
  try {
    const { code } = await within(child.exited, 15000, 'the failed start');
    assert.equal(code, 1);
    assert.match(child.stderrText, /^Error: /);
    const log = logText(dir);
    assert.match(log, new RegExp(`launcher\\.fatal .* mode=helper_only debug_port=9229 helper_port=${port} message=`));
    assert.ok(!log.includes(dir), 'the home folder is masked in the fatal message');
  } finally {
    await stopProgram(child);
    rmSync(dir, { recursive: true, force: true });
  }
});
