// The data folder as a full launch on a fresh home leaves it: every folder the
// program makes there is the user's alone (0700), every file it writes 0600,
// and its runtime copy, a program it runs, 0700. The instance's app, Codex
// home and browser profile stand for folders that live outside the data
// folder on a real machine, and what the test itself wrote is not the
// program's (unless the program wrote it anew).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { until } from './lib/program.mjs';
import { fullModeSandbox, launched, logText, relaySettings, startLauncher } from './lib/full-mode.mjs';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// Every entry below `dir`, with its inode and whether it is a folder.
function entries(dir, skip = () => false) {
  const out = new Map();
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (skip(p)) continue;
      const st = fs.lstatSync(p);
      out.set(p, { ino: st.ino, dir: st.isDirectory(), mode: st.mode & 0o777, link: st.isSymbolicLink() });
      if (st.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out;
}

function post(port, route, body) {
  return fetch(`http://127.0.0.1:${port}${route}`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body, signal: AbortSignal.timeout(20000),
  }).then(async (r) => ({ status: r.status, text: await r.text() }), (e) => ({ status: 0, text: String(e) }));
}

test('a full launch on a fresh home writes only user-only folders and files in its data folder', async () => {
  const s = await fullModeSandbox('vv-modes-full-', (app) => relaySettings(app), cleanups);
  const instance = path.join(s.data, 'instances', 'codex-test');
  const outside = new Set(['app', 'home', 'electron'].map((n) => path.join(instance, n)));
  const skip = (p) => outside.has(p);
  const before = entries(s.data, skip);

  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.notEqual(status.status, 'failed', JSON.stringify(status));
  // A model request whose relay cannot be reached leaves the last-error record.
  // (On the helper port the launch reports: a port another program took
  // meanwhile is given up for another, and that program is not this test's.)
  const failed = await post(status.helper_port, '/v1/responses', '{"model":"m","input":"hi"}');
  assert.equal(failed.status, 502, failed.text);
  await until('the failure record', () => fs.existsSync(path.join(s.data, 'helper-last-error.json')));
  // What the launch writes on its way out counts as well.
  run.child.kill('SIGTERM');
  await run.exited;

  const wider = [];
  for (const [p, e] of entries(s.data, skip)) {
    const old = before.get(p);
    if (old && old.ino === e.ino) continue;  // the test's own, untouched
    if (e.link) continue;
    const runtime = !e.dir && path.basename(p) === 'vandrel-vivaze' && p.includes(`${path.sep}runtimes${path.sep}`);
    const want = e.dir || runtime ? 0o700 : 0o600;
    if (e.mode !== want) wider.push(`${path.relative(s.data, p)} ${e.mode.toString(8)}`);
  }
  assert.deepEqual(wider, [], logText(s).split('\n').slice(-20).join('\n'));
  // The data folder itself is made by the sandbox here; the program must have tightened it.
  assert.equal(fs.statSync(s.data).mode & 0o777, 0o700);
});
