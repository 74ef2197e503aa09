// The launcher program itself in full mode, every area through start-up's
// real wiring: a relay selection written into the Codex home, the helper
// started, the Codex app stand-in (headless Chromium) launched with its
// DevTools port, the status file, and the launcher living exactly as long as
// the app; SIGTERM ends it cleanly.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { exitOf, until } from './lib/program.mjs';
import {
  appPage, codexPids, fullModeSandbox, getJson, launched, logText, noteHealthChecks, pageListed, relaySettings,
  startLauncher, statusOf, strays,
} from './lib/full-mode.mjs';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// Whether process `pid` still runs (a zombie has ended).
function running(pid) {
  try { return !/^\S+ \(.*\) [ZX] /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
}

async function helperClosed(port) {
  try { await getJson(port, '/backend/status'); return false; } catch { return true; }
}

// The shared full-mode sandbox, with the stand-in recording its arguments and
// the user's own Codex login in the instance's Codex home, which the relay's
// auth.json replaces: it is backed up and kept in the credential store under
// the account's address.
async function sandbox() {
  const s = await fullModeSandbox('vv-wiring-e2e-', relaySettings, cleanups);
  s.env.VV_STANDIN_ARGS_FILE = path.join(s.home, 'standin-args.txt');
  fs.mkdirSync(s.codexHome, { recursive: true });
  const claims = Buffer.from(JSON.stringify({ email: 'dev@example.com', sub: 'user-1' })).toString('base64url');
  fs.writeFileSync(path.join(s.codexHome, 'auth.json'), JSON.stringify({
    auth_mode: 'chatgpt', OPENAI_API_KEY: null, tokens: { id_token: `e30.${claims}.sig`, access_token: 'at', refresh_token: 'rt' },
  }));
  fs.writeFileSync(path.join(s.codexHome, 'config.toml'), 'approval_policy = "never"\n');
  return s;
}

test('full mode applies the relay, starts the helper and the app, and follows the app out', async () => {
  const s = await sandbox();
  const run = startLauncher(s, cleanups);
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
  await until('the DevTools page', () => pageListed(s.debugPort), 30000);
  const args = fs.readFileSync(s.env.VV_STANDIN_ARGS_FILE, 'utf8').split('\n');
  assert.ok(args.includes(`--remote-debugging-port=${s.debugPort}`), args.join(' '));
  // Nothing works on the app's main-process inspector, so none is opened
  // (the native-menu localisation is on by default).
  assert.ok(!args.some((a) => a.startsWith('--inspect')), args.join(' '));

  // The launcher lives as long as the app: two rounds of the bridge watchdog
  // (it runs only while the launcher does), five seconds apart, are answered
  // in the page; a launcher that followed something other than the app would
  // have ended within three process checks, two seconds apart.
  const page = await appPage(s.debugPort, cleanups);
  await noteHealthChecks(page);
  await until('two health checks answered', async () => {
    if (run.child.exitCode !== null) throw new Error(`the launcher ended: ${run.child.exitCode} ${run.stderr()}\n${logText(s)}`);
    return (await page.evaluate(() => window.__statusAnswers.filter((a) => a === 'ok').length)) >= 2;
  }, 30000);
  assert.equal(run.child.exitCode, null);
  const [codex] = codexPids(s.app);
  assert.ok(codex, 'the Codex process runs from the install');
  process.kill(codex, 'SIGTERM');
  // It ends by itself (a hang is stopped and said), on its own road: not on
  // a signal nor forced, with its launch written as ended, and only once the
  // app's process had ended.
  const exit = await exitOf(run.child);
  assert.equal(exit.code, 0, run.stderr());
  assert.ok(!running(codex), 'the launcher ended while the app still ran');
  const log = logText(s);
  assert.doesNotMatch(log, /launcher\.shutdown_(requested|forced)/);
  assert.equal(statusOf(s)?.status, 'ended', JSON.stringify(statusOf(s)));
  // Three empty checks two seconds apart follow the app's end, well before
  // the watchdog, whose rounds five seconds apart fail once the page is
  // gone, backs off after its fifth failed round.
  assert.doesNotMatch(log, /bridge\.watchdog_backoff/, 'the launcher outlived five watchdog rounds after the app');
  await until('no process of the install left', () => codexPids(s.app).length === 0, 5000);
  await until('the helper port closed', () => helperClosed(s.helperPort), 5000);
  assert.deepEqual(strays(s.home, s.debugPort), []);
});

for (const signal of ['SIGTERM', 'SIGHUP']) test(`${signal} ends full mode cleanly while the app runs`, async () => {
  const s = await sandbox();
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  await until('the DevTools page', () => pageListed(s.debugPort), 30000);
  run.child.kill(signal);
  const exit = await run.exited;
  assert.equal(exit.code, 0, run.stderr());
  assert.match(logText(s), /launcher\.shutdown_requested .*road=full/);
  await until('the helper port closed', () => helperClosed(s.helperPort), 5000);
});
