// The launcher program itself in full mode, every subsystem through start-up's
// real wiring: a relay selection written into the Codex home, the helper
// started, the Codex app stand-in (headless Chromium) launched with its
// DevTools port, the status file, and the launcher living exactly as long as
// the app; SIGTERM ends it cleanly.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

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
async function sandbox() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-wiring-e2e-'));
  const env = { ...process.env, HOME: home };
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
  // The user's own Codex login, which the relay's auth.json replaces: it is
  // backed up and kept in the credential store under the account's address.
  fs.mkdirSync(codexHome, { recursive: true });
  const claims = Buffer.from(JSON.stringify({ email: 'dev@example.com', sub: 'user-1' })).toString('base64url');
  fs.writeFileSync(path.join(codexHome, 'auth.json'), JSON.stringify({
    auth_mode: 'chatgpt', OPENAI_API_KEY: null, tokens: { id_token: `e30.${claims}.sig`, access_token: 'at', refresh_token: 'rt' },
  }));
  fs.writeFileSync(path.join(codexHome, 'config.toml'), 'approval_policy = "never"\n');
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

test('full mode applies the relay, starts the helper and the app, and follows the app out', async () => {
  const s = await sandbox();
  const run = startLauncher(s);
  const status = await launched(s, run);
  // The page runtime is injected into the stand-in's page.
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  assert.equal(status.debug_port, s.debugPort);
  assert.equal(status.helper_port, s.helperPort);
  assert.equal(status.codex_app, s.app);

  // The relay selection is in the Codex home.
  const config = fs.readFileSync(path.join(s.codexHome, 'config.toml'), 'utf8');
  assert.match(config, /model_provider = "alpha"/);
  assert.match(config, /\[model_providers\.alpha\]/);
  // The replaced login is backed up in a folder of the user's alone and
  // logged by a digest of its account, never by the address.
  const backups = fs.readdirSync(path.join(s.codexHome, 'backups'));
  assert.equal(backups.length, 1, backups.join(' '));
  assert.equal(fs.statSync(path.join(s.codexHome, 'backups')).mode & 0o777, 0o700);
  assert.equal(fs.statSync(path.join(s.codexHome, 'backups', backups[0])).mode & 0o777, 0o700);
  assert.match(logText(s), /relay_config\.stash_official_auth .*accountKeyHash=[0-9a-f]{16}/);
  assert.ok(!logText(s).includes('dev@example.com'), 'the log holds the account e-mail address');

  // The helper answers on the instance's port; the app on its DevTools port.
  const backend = await getJson(s.helperPort, '/backend/status');
  assert.equal(backend.status, 200);
  await until(() => pageListed(s.debugPort), 30000, 'the DevTools page');
  const args = fs.readFileSync(s.env.VV_STANDIN_ARGS_FILE, 'utf8').split('\n');
  assert.ok(args.includes(`--remote-debugging-port=${s.debugPort}`), args.join(' '));

  // The launcher lives as long as the app.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(run.child.exitCode, null);
  const [codex] = codexPids(s.app);
  assert.ok(codex, 'the Codex process runs from the install');
  const endedAt = Date.now();
  process.kill(codex, 'SIGTERM');
  const exit = await run.exited;
  assert.equal(exit.code, 0, run.stderr());
  const took = exit.at - endedAt;
  // Three empty checks two seconds apart follow the app's end.
  assert.ok(took < 12000, `followed the app out after ${took} ms`);
  await until(() => codexPids(s.app).length === 0, 5000, 'no process of the install left');
  await until(async () => { try { await getJson(s.helperPort, '/backend/status'); return false; } catch { return true; } },
              5000, 'the helper port closed');
  assert.deepEqual(strays(s.home, [s.debugPort]), []);
});

test('SIGTERM ends full mode cleanly while the app runs', async () => {
  const s = await sandbox();
  const run = startLauncher(s);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  await until(() => pageListed(s.debugPort), 30000, 'the DevTools page');
  run.child.kill('SIGTERM');
  const exit = await run.exited;
  assert.equal(exit.code, 0, run.stderr());
  assert.match(logText(s), /launcher\.shutdown_requested .*road=full/);
  await until(async () => { try { await getJson(s.helperPort, '/backend/status'); return false; } catch { return true; } },
              5000, 'the helper port closed');
});
