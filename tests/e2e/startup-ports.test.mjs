// Start-up as a user meets it, through the shipped program against the Codex
// app stand-in: the local-storage clean-up after the launch on a page that
// has local storage; a test instance whose DevTools port another program
// holds (the app moves to another port and that program is never asked); a
// slow page call beside the watchdog's health check; a command-line port that
// another program holds; a helper port asked for on the command line, and one
// start-up moved, each named by the page's status; SIGTERM
// while a helper-port conflict waits for the manager's answer.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import {
  appPage, bridgePage, fullModeSandbox, launched, logText, noteHealthChecks, relaySettings, startLauncher,
} from './lib/full-mode.mjs';
import { backendStatus, freePort, until } from './lib/program.mjs';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});


const usageKey = '__codexDailyTokenUsageV1';
const models = ['gpt-5[1m]', 'a[x][y]', 'm[]', 'm[x]z', 'plain'];
// The app's page with a daily usage record in its local storage. The record is
// stored before the title is parsed, and the launcher takes a page for the
// app's only once it carries the title, so the clean-up always finds it.
const usagePage = '<!doctype html><html><head><script>' +
  `if (!localStorage.getItem(${JSON.stringify(usageKey)})) localStorage.setItem(${JSON.stringify(usageKey)}, ` +
  `JSON.stringify({ days: { "2026-12-29": { turns: ${JSON.stringify(Object.fromEntries(models.map((m, i) => [`t${i}`, { model: m }])))} } } }));` +
  '</script><title>ChatGPT</title></head><body><div id=root>Codex stand-in</div></body></html>';

test('after the launch the page\'s usage record loses its model suffixes', async () => {
  const s = await fullModeSandbox('vv-startup-storage-', relaySettings, cleanups);
  s.env.VV_STANDIN_SERVED_PAGE = usagePage;
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));

  const log = logText(s);
  assert.match(log, new RegExp(`codex_local_storage\\.sanitize_model_suffixes \\[[^\\]]*\\] debug_port=${s.debugPort} changed=true cleaned_turns=2`), log);
  const page = await appPage(s.debugPort, cleanups);
  const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), usageKey);
  const cleaned = Object.values(stored.days['2026-12-29'].turns).map((t) => t.model);
  assert.deepEqual(cleaned, ['gpt-5', 'a[x]', 'm[]', 'm[x]z', 'plain']);

  run.child.kill('SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
});

// A listener that records every request it is sent. A bare connection that
// sends nothing (whether the port is taken, asked by any program on this
// machine, other tests' among them) asks that program nothing.
function recordingListener(port) {
  const offered = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
    socket.once('data', () => {
      offered.push(Date.now());
      socket.destroy();
    });
  });
  const close = () => new Promise((r) => {
    for (const sk of sockets) sk.destroy();
    server.close(r);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({ offered, close }));
  });
}

test('another program on the instance\'s DevTools port: the app moves, and that program is asked nothing', async () => {
  const s = await fullModeSandbox('vv-startup-foreign-', relaySettings, cleanups);
  const foreign = await recordingListener(s.debugPort);
  cleanups.push(foreign.close);
  s.env.VV_STANDIN_ARGS_FILE = path.join(s.home, 'standin-args.txt');
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));

  // The app was started on another port, and the launch says which.
  const args = fs.readFileSync(s.env.VV_STANDIN_ARGS_FILE, 'utf8').split('\n');
  const flag = args.find((a) => a.startsWith('--remote-debugging-port='));
  const moved = Number(flag.split('=')[1]);
  assert.notEqual(moved, s.debugPort);
  assert.equal(status.debug_port, moved);
  const page = await appPage(moved, cleanups);
  assert.equal(await page.evaluate(() => typeof window.__codexSessionDeleteBridge), 'function');

  assert.match(logText(s), new RegExp(`launcher\\.port_moved \\[[^\\]]*\\] option=--debug-port requested=${s.debugPort} port=${moved} `));
  // Nothing of the launch (target lists, injection, clean-up, watchdog) went to the other program.
  assert.deepEqual(foreign.offered, [], logText(s));

  run.child.kill('SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
  assert.deepEqual(foreign.offered, []);
});

// The local service of the page's /backend/status, asked through the bridge.
async function pageLocalService(s, cleanups) {
  const page = await bridgePage(s.debugPort, cleanups);
  const answer = await page.evaluate(() => window.__codexSessionDeleteBridge('/backend/status', {}));
  assert.equal(answer.status, 'ok', JSON.stringify(answer));
  return answer.localService;
}

// A relay whose model list is held back until the test lets it go.
async function heldRelay() {
  const port = await freePort();
  let release;
  const released = new Promise((r) => { release = r; });
  const held = [];
  const server = http.createServer(async (req, res) => {
    if (!req.url.endsWith('/models')) { res.writeHead(404).end(); return; }
    held.push(req.url);
    await released;
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ object: 'list', data: [{ id: 'held-model', object: 'model' }] }));
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${port}/v1`, held, release, close: () => new Promise((r) => server.close(r)) };
}

test('a page call that takes long keeps its session while the watchdog checks the bridge', async () => {
  const relay = await heldRelay();
  cleanups.push(relay.close);
  const s = await fullModeSandbox('vv-startup-slow-', (app) => relaySettings(app, {}, relay.url), cleanups);
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  const page = await appPage(s.debugPort, cleanups);
  // The health check calls the page's bridge function: its answers are noted.
  await noteHealthChecks(page);
  await page.evaluate(() => { window.__slow = window.__codexSessionDeleteBridge('/codex-config-model', {}); });
  await until('the held model list request', () => relay.held.length > 0, 30000);
  // A watchdog round while the call is held: its check is answered, so the page is not injected again.
  await until('a health check answered during the slow call',
              () => page.evaluate(() => window.__statusAnswers.includes('ok')), 20000);
  relay.release();
  const slow = await page.evaluate(() => window.__slow);
  // Its own answer, not one of a session that went away under it.
  assert.equal(typeof slow, 'object', JSON.stringify(slow));
  assert.ok(!String(slow.message ?? '').includes('page bridge was replaced'), JSON.stringify(slow));

  const log = logText(s);
  assert.ok(!log.includes('bridge.reinject_start'), log);
  assert.ok(!log.includes('launcher.panic'), log);
  run.child.kill('SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
  assert.ok(!logText(s).includes('launcher.panic'), logText(s));
});

test('a DevTools port asked for on the command line is kept, or the start fails naming its holder', async () => {
  const s = await fullModeSandbox('vv-startup-explicit-', relaySettings, cleanups);
  fs.rmSync(path.join(s.data, 'codex-instance.json'));  // the command line's ports, not an instance's
  s.env.TARNWICK_GUARD_PORT = String(await freePort());
  s.env.VV_STANDIN_ARGS_FILE = path.join(s.home, 'standin-args.txt');
  const holder = await recordingListener(s.debugPort);
  cleanups.push(holder.close);
  const run = startLauncher(s, cleanups, ['--debug-port', String(s.debugPort), '--helper-port', String(s.helperPort)]);
  const exit = await run.exited;
  assert.equal(exit.code, 1, run.stderr());
  const message = `命令行指定的端口 ${s.debugPort} 已被「`;
  assert.ok(run.stderr().includes(message) && run.stderr().includes(`(pid ${process.pid}) 占用`), run.stderr());
  const status = JSON.parse(fs.readFileSync(path.join(s.data, 'latest-status.json'), 'utf8'));
  assert.equal(status.status, 'failed');
  // The status leads with what failed, then the cause the command line got.
  assert.ok(status.message.startsWith(`Codex 启动失败：${message}`), status.message);
  // Nothing was started, and the holder was asked nothing.
  assert.ok(!fs.existsSync(s.env.VV_STANDIN_ARGS_FILE));
  assert.deepEqual(holder.offered, []);
});

test('a helper port asked for on the command line is the one the helper listens on and Codex is pointed at', async () => {
  // A relay spoken to in Chat Completions: Codex reaches it through the helper.
  const chatRelay = (app) => ({
    ...relaySettings(app),
    relayProfiles: [{
      id: 'alpha', name: 'Relay alpha', relayMode: 'pureApi', protocol: 'chatCompletions',
      upstreamBaseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-alpha-key-123456',
    }],
  });
  const s = await fullModeSandbox('vv-startup-helper-port-', chatRelay, cleanups);
  fs.rmSync(path.join(s.data, 'codex-instance.json'));  // the command line's ports, not an instance's
  s.env.TARNWICK_GUARD_PORT = String(await freePort());
  const run = startLauncher(s, cleanups, ['--debug-port', String(s.debugPort), '--helper-port', String(s.helperPort)]);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  assert.equal(status.helper_port, s.helperPort);
  assert.ok(await backendStatus(s.helperPort), 'the helper answers on the port asked for');
  const config = fs.readFileSync(path.join(s.home, '.codex', 'config.toml'), 'utf8');
  assert.ok(config.includes(`http://127.0.0.1:${s.helperPort}/v1`), config);
  // The page's status names that helper, listening.
  const local = await pageLocalService(s, cleanups);
  assert.equal(local.port, s.helperPort, JSON.stringify(local));
  assert.equal(local.listening, true, JSON.stringify(local));
  run.child.kill('SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
});

test('a test instance\'s helper port held by another program: the page\'s status names the port the helper moved to', async () => {
  const s = await fullModeSandbox('vv-startup-helper-moved-', relaySettings, cleanups);
  const foreign = await recordingListener(s.helperPort);
  cleanups.push(foreign.close);
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  assert.notEqual(status.helper_port, s.helperPort);
  assert.ok(await backendStatus(status.helper_port), 'the helper answers on the port it moved to');
  const local = await pageLocalService(s, cleanups);
  assert.equal(local.port, status.helper_port, JSON.stringify(local));
  assert.equal(local.listening, true, JSON.stringify(local));
  assert.deepEqual(foreign.offered, [], 'the program on the instance\'s port was asked nothing');
  run.child.kill('SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
});

// A guard port for a client profile (21000 + its helper port's last three
// digits past 20000) that nothing holds now; the profile's helper port that gives it.
async function profileHelperPortWithFreeGuard() {
  for (let i = 0; i < 50; i++) {
    const guard = 21000 + Math.floor(Math.random() * 1000);
    const free = await new Promise((resolve) => {
      const probe = net.createServer();
      probe.once('error', () => resolve(false));
      probe.listen(guard, '127.0.0.1', () => probe.close(() => resolve(true)));
    });
    if (free) return 20000 + (guard - 21000);
  }
  throw new Error('no free guard port in 21000-21999');
}

test('SIGTERM while full mode waits for the manager\'s answer to a helper-port conflict ends the program', async () => {
  const profileHelperPort = await profileHelperPortWithFreeGuard();
  // A Codex client profile: its launch keeps the helper port it is given, so
  // a foreign program on that port leads to the conflict exchange.
  const s = await fullModeSandbox('vv-startup-conflict-', (app) => ({
    ...relaySettings(app),
    codexClientProfiles: [{
      appPath: app, codexHome: path.join(path.dirname(app), 'home'), userDataPath: path.join(path.dirname(app), 'electron'),
      debugPort: 0, helperPort: profileHelperPort, activeSelection: { kind: 'relay', profileId: 'alpha' },
    }],
  }), cleanups);
  fs.rmSync(path.join(s.data, 'codex-instance.json'));
  s.env.VV_STANDIN_ARGS_FILE = path.join(s.home, 'standin-args.txt');
  const holder = await recordingListener(s.helperPort);
  cleanups.push(holder.close);
  const run = startLauncher(s, cleanups, ['--app-path', s.app, '--debug-port', String(s.debugPort),
                                          '--helper-port', String(s.helperPort)]);
  const requestFile = path.join(s.data, 'port-conflict-request.json');
  await until('the conflict request for the manager', async () => {
    if (run.child.exitCode !== null) throw new Error(`launcher ended early: ${run.child.exitCode} ${run.stderr()}\n${logText(s)}`);
    return fs.existsSync(requestFile);
  }, 60000);
  const request = JSON.parse(fs.readFileSync(requestFile, 'utf8'));
  assert.equal(request.port, s.helperPort);
  assert.equal(request.pid, process.pid);

  const asked = Date.now();
  run.child.kill('SIGTERM');
  const exit = await run.exited;
  // How long the exit took goes to the test's output; the figure is not asserted.
  console.log(`exit ${exit.at - asked} ms after SIGTERM`);
  assert.equal(exit.code, 0, run.stderr() + logText(s));
  const log = logText(s);
  assert.match(log, /launcher\.shutdown_requested .*road=full/, log);
  assert.ok(!log.includes('launcher.shutdown_forced'), log);
  // The app was never started, and the foreign program was asked nothing.
  assert.ok(!fs.existsSync(s.env.VV_STANDIN_ARGS_FILE));
  assert.deepEqual(holder.offered, []);
});
