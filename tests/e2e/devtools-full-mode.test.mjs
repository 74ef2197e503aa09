// The launcher program itself in full mode against the Codex app stand-in
// (headless Chromium): the page runtime is injected into the app's page, a
// call the page makes over the binding reaches the launcher's bridge router
// and its answer comes back into the page, and after a reload of the page the
// watchdog's health check finds the bridge again.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

const BIN = process.env.VV_BIN;
const standin = path.join(process.env.VV_BINARY_DIR ?? '', 'standins', 'codex_app_standin');

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// Processes a test left: found through their command lines (the sandbox
// folder or one of its DevTools ports), ended one by one by id.
function strays(home, ports) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let cmd;
    try { cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8'); } catch { continue; }
    if (cmd.includes(home) || ports.some((p) => cmd.includes(`--remote-debugging-port=${p}\0`))) out.push(Number(entry));
  }
  return out;
}

function codexPids(dir) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try { if (fs.readlinkSync(`/proc/${entry}/exe`).startsWith(dir + '/')) out.push(Number(entry)); } catch {}
  }
  return out;
}

async function until(pred, ms, what) {
  const deadline = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function getJson(port, route) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: route, timeout: 3000 }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve({ status: res.statusCode, body: JSON.parse(body) }); } catch (e) { reject(e); } });
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('timeout')));
  });
}

async function pageListed(port) {
  try {
    const { body } = await getJson(port, '/json');
    return body.some((t) => t.type === 'page' && t.webSocketDebuggerUrl);
  } catch { return false; }
}

// A sandbox HOME holding a test instance (its own DevTools, helper and guard
// ports and its own Codex home) whose app folder is the fake install the
// settings name.
async function sandbox(page) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-devtools-e2e-'));
  const env = { ...process.env, HOME: home };
  if (page) env.VV_STANDIN_PAGE = page;
  for (const k of ['CODEX_HOME', 'VANDREL_TEST_INSTANCE_ROOT', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'LOCALAPPDATA',
                   'ProgramFiles', 'ProgramW6432', 'CODEX_THREAD_ID'])
    delete env[k];
  env.VV_STANDIN_ARGS_FILE = path.join(home, 'standin-args.txt');
  const data = path.join(home, '.veroriroveruz');
  const root = path.join(data, 'instances', 'codex-test');
  const install = (dir, name) => {
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(standin, path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o755);
    return dir;
  };
  // An instance's app is its own folder's ChatGPT.exe; with an instance it is
  // the app launched, and the settings name the same folder.
  const app = install(path.join(root, 'app'), 'ChatGPT.exe');
  const codexHome = path.join(root, 'home');
  const debugPort = await freePort();
  const helperPort = await freePort();
  fs.writeFileSync(path.join(data, 'codex-instance.json'), JSON.stringify({
    appPath: app, codexHome, userDataPath: path.join(root, 'electron'), debugPort, helperPort,
  }));
  const relayUrl = 'http://127.0.0.1:9/v1';
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    vandrelOnboardingCompleted: true,
    codexAppPath: app,
    enhancementsEnabled: true,
    providerSyncEnabled: false,
    relayProfiles: [{
      id: 'alpha', name: 'Relay alpha', relayMode: 'mixedApi', officialMixApiKey: true, protocol: 'responses',
      upstreamBaseUrl: relayUrl,
      configContents: `model_provider = "alpha"\n\n[model_providers.alpha]\nbase_url = "${relayUrl}"\n`,
      authContents: JSON.stringify({ OPENAI_API_KEY: 'sk-alpha-key-123456' }),
    }],
    activeRelayId: 'alpha',
    relayProfilesEnabled: true,
    activeSelection: { kind: 'relay', profileId: 'alpha' },
  }, null, 2));
  cleanups.push(async () => {
    for (const pid of strays(home, [debugPort])) try { process.kill(pid, 'SIGKILL'); } catch {}
    fs.rmSync(home, { recursive: true, force: true });
  });
  return { home, env, data, app, codexHome, debugPort, helperPort };
}

function startLauncher(s) {
  // --background: no settings window is opened (there is none beside the program here).
  const child = spawn(BIN, ['--background'], { env: s.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
  cleanups.push(async () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); });
  return { child, exited, stderr: () => stderr };
}

function statusOf(s) {
  try { return JSON.parse(fs.readFileSync(path.join(s.data, 'latest-status.json'), 'utf8')); } catch { return null; }
}

function logText(s) {
  try { return fs.readFileSync(path.join(s.data, 'vandrel-vivaze.log'), 'utf8'); } catch { return ''; }
}

async function launched(s, run) {
  await until(async () => {
    if (run.child.exitCode !== null) throw new Error(`launcher ended early: ${run.child.exitCode} ${run.stderr()}\n${logText(s)}`);
    const st = statusOf(s);
    return st && st.status !== 'starting';
  }, 60000, 'a launch status');
  return statusOf(s);
}


// The stand-in's page, seen over a DevTools connection of the test's own.
async function appPage(port) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  cleanups.push(async () => { try { await browser.close(); } catch {} });
  let page;
  await until(async () => {
    for (const ctx of browser.contexts()) for (const p of ctx.pages()) if ((await p.title()) === 'ChatGPT') page = p;
    return !!page;
  }, 20000, 'the app page');
  return page;
}

test('full mode injects the page runtime and a page call reaches the bridge router', async () => {
  const s = await sandbox();
  const run = startLauncher(s);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  const page = await appPage(s.debugPort);

  // The runtime and the bridge helper are in the page.
  const runtime = await page.evaluate(() => ({
    revision: window.__vandrelRuntime && window.__vandrelRuntime.revision,
    helper: window.__vandrelRuntime && window.__vandrelRuntime.helperBaseUrl,
    bridge: typeof window.__codexSessionDeleteBridge,
  }));
  const backend = await getJson(s.helperPort, '/backend/status');
  assert.match(runtime.revision, /^[0-9a-f]{64}$/);
  assert.equal(runtime.revision, backend.body.rendererRevision);
  assert.equal(runtime.helper, `http://127.0.0.1:${s.helperPort}`);
  assert.equal(runtime.bridge, 'function');

  // A call from the page arrives at the launcher's router and is answered in
  // the page (whatever the router makes of the path).
  const answer = await page.evaluate(() => window.__vandrelRuntime.call('/no-such-bridge-path', { probe: 1 }));
  assert.equal(typeof answer, 'object', JSON.stringify(answer));
  assert.equal(typeof answer.status, 'string', JSON.stringify(answer));

  // A reload loses the page's state; the runtime comes back with the new document.
  await page.reload();
  await until(() => page.evaluate(() => typeof window.__vandrelRuntime === 'object').catch(() => false), 10000,
              'the runtime after the reload');
  const again = await page.evaluate(() => window.__codexSessionDeleteBridge('/no-such-bridge-path', {}));
  assert.equal(typeof again.status, 'string', JSON.stringify(again));

  const asked = Date.now();
  run.child.kill('SIGTERM');
  const exit = await run.exited;
  assert.equal(exit.code, 0, run.stderr());
  // Shutdown does not wait on the watchdog.
  assert.ok(exit.at - asked < 5000, `stopped after ${exit.at - asked} ms`);
});

// A frame of the app's page that calls the binding itself; its calls must
// never reach the launcher.
const framePage = 'data:text/html,<title>ChatGPT</title><body><div id=root>Codex stand-in</div>' +
  '<iframe srcdoc="<script>setInterval(() => { try { window.codexSessionDeleteV2(JSON.stringify(' +
  '{id: \'1\', path: \'/settings/set\', payload: {codexAppPasteFix: true}})); } catch (e) {} }, 200);</script>"></iframe></body>';

test('page calls through the program: settings masked both ways, the thread store, a read path, a frame refused', async () => {
  const s = await sandbox(framePage);
  const run = startLauncher(s);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  const page = await appPage(s.debugPort);
  await until(() => page.evaluate(() => typeof window.__codexSessionDeleteBridge === 'function').catch(() => false), 10000,
              'the bridge helper');
  const settingsFile = path.join(s.data, 'settings.json');
  const secret = 'sk-alpha-key-123456';

  const got = await page.evaluate(() => window.__codexSessionDeleteBridge('/settings/get', {}));
  assert.equal(got.activeRelayId, 'alpha', JSON.stringify(got));
  assert.ok(!JSON.stringify(got).includes(secret), JSON.stringify(got));
  assert.ok(got.relayProfiles[0].authContents.includes('OPENAI_API_KEY'));

  // The screen sends its document back, masks included, with one switch changed.
  const set = await page.evaluate((profiles) => window.__codexSessionDeleteBridge('/settings/set',
    { relayProfiles: profiles, codexAppThreadIdBadge: true }), got.relayProfiles);
  assert.equal(set.codexAppThreadIdBadge, true, JSON.stringify(set));
  assert.ok(!JSON.stringify(set).includes(secret));
  const stored = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  assert.equal(stored.codexAppThreadIdBadge, true);
  assert.equal(JSON.parse(stored.relayProfiles[0].authContents).OPENAI_API_KEY, secret);

  // The thread store answers for a thread it does not have, with the page's session id.
  const del = await page.evaluate(() => window.__codexSessionDeleteBridge('/delete', { session_id: 'no-such-thread' }));
  assert.equal(del.status, 'failed', JSON.stringify(del));
  assert.equal(del.session_id, 'no-such-thread');
  assert.ok(del.message && del.message !== 'bridge service is not wired', JSON.stringify(del));
  assert.ok('undo_token' in del && 'backup_path' in del, JSON.stringify(del));

  // A read path answers too (the composer statistics snapshot never fails).
  const stats = await page.evaluate(() => window.__codexSessionDeleteBridge('/composer-stats', { session_id: 'x' }));
  assert.equal(typeof stats, 'object');
  assert.notEqual(stats.message, 'bridge service is not wired', JSON.stringify(stats));

  // The frame kept calling all along: refused every time, nothing written.
  await until(() => logText(s).includes('devtools.binding_call_refused'), 5000, 'a refused frame call');
  assert.notEqual(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).codexAppPasteFix, true);

  run.child.kill('SIGTERM');
  const exit = await run.exited;
  assert.equal(exit.code, 0, run.stderr());
});
