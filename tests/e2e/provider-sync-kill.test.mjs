// The launcher program killed with SIGKILL at random moments while a whole-home
// provider sync runs (started through the helper's session-repair route in
// helper-only mode), and started again: after every kill each rollout file is
// whole and names one of the two providers, and the next start finishes what
// the killed run began, so the home ends as after one complete sync.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startHelper, stopAndRemove, until } from './lib/program.mjs';

const makeHome = path.join(process.env.VV_SOURCE_DIR ?? '..', 'tests', 'threads', 'make_codex_home.mjs');
// Enough sessions that a sync takes a while, few enough to stay quick.
const CLONES = 150;
const KILLS = 4;
const KILL_WITHIN_MS = 1500;

function request(port, method, route, body) {
  return new Promise((resolve) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port, method, path: route, timeout: 5000,
      headers: data ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } : {} },
    (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => { try { resolve(JSON.parse(text)); } catch { resolve(null); } });
    });
    req.on('error', () => resolve(null));
    req.on('timeout', () => req.destroy());
    if (data) req.write(data);
    req.end();
  });
}

function filesBelow(dir, keep) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesBelow(p, keep));
    else if (keep(e.name)) out.push(p);
  }
  return out;
}

const isRollout = (name) => name.startsWith('rollout-') && name.endsWith('.jsonl');

// Every line of every rollout is JSON, and each file names one provider.
function providersOfWholeFiles(sessions) {
  const seen = new Map();
  for (const f of filesBelow(sessions, isRollout)) {
    const lines = fs.readFileSync(f, 'utf8').split('\n').filter((l) => l.length > 0);
    for (const l of lines) assert.doesNotThrow(() => JSON.parse(l), `${f}: ${l.slice(0, 80)}`);
    const meta = lines.map((l) => JSON.parse(l)).filter((o) => o.type === 'session_meta');
    assert.equal(meta.length, 1, f);
    seen.set(f, meta[0].payload.model_provider);
  }
  return seen;
}

test('a sync killed at random moments leaves whole files and is finished by the next start', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-provider-sync-kill-'));
  const codexHome = path.join(home, '.codex');
  // A failed assertion must not leave a helper running (the test would then never end).
  const children = [];
  try {
    const made = spawnSync(process.execPath, [makeHome, codexHome, '--provider', 'relay_old', '--threads', '1',
      '--cwd', path.join(home, 'ws')], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const sessions = path.join(codexHome, 'sessions');
    const [original] = filesBelow(sessions, isRollout);
    const id = JSON.parse(fs.readFileSync(original, 'utf8').split('\n')[0]).payload.id;
    const text = fs.readFileSync(original, 'utf8');
    for (let i = 0; i < CLONES; i++) {
      const clone = `01a2bf0a-0000-7000-8000-${String(i).padStart(12, '0')}`;
      fs.writeFileSync(original.replace(id, clone), text.split(id).join(clone));
    }
    const config = path.join(codexHome, 'config.toml');
    fs.writeFileSync(config, fs.readFileSync(config, 'utf8').replace(/^model_provider = .*$/m, 'model_provider = "alpha"'));

    const statusFile = path.join(codexHome, 'tmp', 'session-repair-status.json');
    const readStatus = () => { try { return JSON.parse(fs.readFileSync(statusFile, 'utf8')); } catch { return null; } };
    const start = async () => {
      const child = await startHelper(home);
      const port = child.port;
      children.push(child);
      // A killed job's request lock names a process that is gone: it is taken over.
      const run = async () => {
        const answer = await request(port, 'POST', '/session-repair/run', { mode: 'all' });
        assert.equal(answer?.status, 'started', JSON.stringify(answer));
        return answer;
      };
      return { child, exited: child.exited, run, port };
    };

    // The kill moments are random: a failing run names them, so that it can be looked into.
    const delays = [];
    for (let k = 0; k < KILLS; k++) {
      const { child, exited, run } = await start();
      await run();
      const delay = Math.floor(Math.random() * KILL_WITHIN_MS);
      delays.push(delay);
      await new Promise((r) => setTimeout(r, delay));
      child.kill('SIGKILL');
      assert.equal((await exited).signal, 'SIGKILL');
      for (const [f, p] of providersOfWholeFiles(sessions))
        assert.ok(p === 'relay_old' || p === 'alpha', `${f}: ${p} (kills after ${delays.join(', ')} ms)`);
    }
    const afterKills = `kills after ${delays.join(', ')} ms`;

    const { child, exited, run, port } = await start();
    const started = await run();
    await until('the last repair to finish',
      () => { const s = readStatus(); return s && s.jobId === started.jobId && s.state !== 'running'; }, 120000);
    const status = readStatus();
    assert.equal(status.state, 'done', `${JSON.stringify(status)} (${afterKills})`);
    for (const [f, p] of providersOfWholeFiles(sessions)) assert.equal(p, 'alpha', `${f} (${afterKills})`);
    const inspect = await request(port, 'POST', '/session-repair/inspect', { sessionIds: [id] });
    assert.deepEqual(inspect.sessions.map((s) => s.state), ['ready']);
    // Nothing left half done: no open journal record, no temporary rollout file.
    const journal = path.join(codexHome, 'backups_state', 'journal');
    assert.deepEqual(filesBelow(journal, (n) => n.endsWith('.json')), []);
    assert.deepEqual(filesBelow(sessions, (n) => n.endsWith('.tmp')), []);
    child.kill('SIGTERM');
    await exited;
  } finally {
    await stopAndRemove(home, ...children);
  }
});
