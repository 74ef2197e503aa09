// The launcher program in full mode on a Codex home made by the real Codex
// CLI: the launch cleans model-id suffixes from the Codex databases (with a
// backup) and, with provider sync on, repairs today's sessions towards the
// relay's provider on a worker of its own, reported through the status file
// and the helper's session-repair endpoints.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

import { until } from './lib/program.mjs';
import { codexPids, fullModeSandbox, launched, logText, relaySettings, startLauncher } from './lib/full-mode.mjs';

const makeHome = path.join(process.env.VV_SOURCE_DIR ?? '..', 'tests', 'threads', 'make_codex_home.mjs');

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

function request(port, method, route, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port, method, path: route, timeout: 5000,
      headers: { ...(data ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } : {}), ...headers } },
    (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let parsed = null;
        try { parsed = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, body: parsed, text });
      });
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('timeout')));
    if (data) req.write(data);
    req.end();
  });
}

function rolloutFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...rolloutFiles(p));
    else if (e.name.startsWith('rollout-') && e.name.endsWith('.jsonl')) out.push(p);
  }
  return out;
}

function metaProvider(file) {
  const line = fs.readFileSync(file, 'utf8').split('\n').find((l) => l.includes('"session_meta"'));
  return JSON.parse(line).payload.model_provider;
}

const syncSettings = (app) => relaySettings(app, { providerSyncEnabled: true });

test('a launch cleans model suffixes and repairs today\'s sessions towards the relay\'s provider', async () => {
  const s = await fullModeSandbox('vv-provider-sync-e2e-', syncSettings, cleanups);
  const { app, codexHome, helperPort } = s;
  // Two sessions written by the real Codex CLI under another provider, with a
  // context-window suffix on their model id.
  const made = spawnSync(process.execPath, [makeHome, codexHome, '--provider', 'relay_old', '--threads', '2', '--tool',
    '--model', 'gpt-fixture[1m]', '--cwd', path.join(s.home, 'ws')], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const files = rolloutFiles(path.join(codexHome, 'sessions'));
  assert.equal(files.length, 2);
  for (const f of files) assert.equal(metaProvider(f), 'relay_old');
  // What a rewrite killed in an earlier run leaves beside a rollout file.
  const stray = `${files[0]}.00c0ffee00c0ffee.tmp`;
  fs.writeFileSync(stray, fs.readFileSync(files[0]).subarray(0, 100));

  const run = startLauncher(s, cleanups);
  const log = () => logText(s);
  const statusFile = path.join(codexHome, 'tmp', 'session-repair-status.json');
  const repairStatus = () => { try { return JSON.parse(fs.readFileSync(statusFile, 'utf8')); } catch { return null; } };
  await until('a finished repair', () => { const st = repairStatus(); return st && st.state !== 'running'; },
              Number(process.env.VV_WAIT ?? 60000)).catch((e) => { throw new Error(`${e.message}\n${run.stderr()}\n${log()}`); });

  const status = repairStatus();
  assert.equal(status.state, 'done', JSON.stringify(status));
  assert.equal(status.scope, 'recent');
  assert.equal(status.targetProvider, 'alpha');
  assert.equal(status.sessionIds.length, 2);
  assert.equal(status.message, '会话修复完成，重新打开后生效');
  for (const f of files) assert.equal(metaProvider(f), 'alpha');
  assert.ok(!fs.existsSync(stray), 'the stray temporary file of the killed run is gone');
  const text = log();
  assert.match(text, /launcher\.sanitize_historical_model_suffixes\b.*scanned=2.*updated=2/);
  assert.doesNotMatch(text, /sanitize_historical_model_suffixes_failed/);
  assert.match(text, /launcher\.session_repair_requested/);
  // The suffix cleaner kept what it changed.
  const backups = fs.readdirSync(path.join(codexHome, 'backups_state', 'model-suffix'));
  assert.equal(backups.length, 1);
  // What it rewrote, not a copy of the databases.
  const saved = JSON.parse(fs.readFileSync(path.join(codexHome, 'backups_state', 'model-suffix', backups[0], 'changes.json'), 'utf8'));
  assert.equal(saved.threads.length, 2, JSON.stringify(saved));
  for (const row of saved.threads) assert.match(row.model, /\[[0-9]+[kKmM]\]$/, JSON.stringify(row));
  assert.ok(!fs.existsSync(path.join(codexHome, 'backups_state', 'model-suffix', backups[0], 'state_5.sqlite')));

  // The helper's endpoints, behind its local-request gate.
  const ids = status.sessionIds;
  const inspect = await request(helperPort, 'POST', '/session-repair/inspect', { sessionIds: ids });
  assert.equal(inspect.status, 200, JSON.stringify(inspect.body));
  assert.deepEqual(inspect.body.sessions.map((s) => s.state), ['ready', 'ready']);
  assert.equal(inspect.body.job.jobId, status.jobId);
  const refused = await request(helperPort, 'POST', '/session-repair/run', { mode: 'all' },
    { origin: 'https://evil.example' });
  assert.equal(refused.status, 403, refused.text);
  assert.notEqual(refused.body?.status, 'started');
  const st = await request(helperPort, 'GET', '/session-repair/status');
  assert.equal(st.body.state, 'done');
  assert.equal(st.body.jobId, status.jobId);
  // The helper judges the file by the repair's own rules: an abandoned, unknown
  // or malformed record is no job.
  const putStatus = (text) => {
    fs.writeFileSync(`${statusFile}.new`, text);
    fs.renameSync(`${statusFile}.new`, statusFile);
  };
  for (const text of [
    JSON.stringify({ ...status, state: 'running', startedAtMs: Date.now() - 3600000, finishedAtMs: null }),
    JSON.stringify({ state: 'bogus' }),
    `{"state":"done","startedAtMs":1,"state":"failed"}`,
  ]) {
    putStatus(text);
    const idle = await request(helperPort, 'GET', '/session-repair/status');
    assert.deepEqual(idle.body, { state: 'idle' }, text);
  }
  putStatus(JSON.stringify(status, null, 2));

  // The launch has finished (the page runtime is in) before the app is closed.
  await launched(s, run);
  for (const pid of codexPids(app)) process.kill(pid, 'SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
});
