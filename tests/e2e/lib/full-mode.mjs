// The shipped program in full mode against the Codex app stand-in (headless
// Chromium): a sandbox home with a test instance of its own ports and Codex
// home, the launcher started there, the wait for its launch status, and the
// app's page over a DevTools connection of the test's own.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { chromium } from 'playwright-core';

import { freePort, startProgram, stopProgram, until } from './program.mjs';

const standin = path.join(process.env.VV_BINARY_DIR ?? '', 'standins', 'codex_app_standin');

// Processes a test left: found through their command lines (the sandbox
// folder or its DevTools port); the clean-up ends them one by one by id.
export function strays(home, debugPort) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let cmd;
    try { cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8'); } catch { continue; }
    if (cmd.includes(home) || cmd.includes(`--remote-debugging-port=${debugPort}\0`)) out.push(Number(entry));
  }
  return out;
}

// `settings(app)` gives settings.json for the app folder of the instance;
// `cleanups` collects what the test's afterEach undoes.
export async function fullModeSandbox(prefix, settings, cleanups) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = { ...process.env, HOME: home };
  for (const k of ['CODEX_HOME', 'VANDREL_TEST_INSTANCE_ROOT', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'LOCALAPPDATA',
                   'ProgramFiles', 'ProgramW6432', 'CODEX_THREAD_ID'])
    delete env[k];
  const data = path.join(home, '.veroriroveruz');
  const root = path.join(data, 'instances', 'codex-test');
  const app = path.join(root, 'app');
  fs.mkdirSync(app, { recursive: true });
  fs.copyFileSync(standin, path.join(app, 'ChatGPT.exe'));
  fs.chmodSync(path.join(app, 'ChatGPT.exe'), 0o755);
  const codexHome = path.join(root, 'home');
  const debugPort = await freePort();
  const helperPort = await freePort();
  fs.writeFileSync(path.join(data, 'codex-instance.json'), JSON.stringify({
    appPath: app, codexHome, userDataPath: path.join(root, 'electron'), debugPort, helperPort,
  }));
  const s = { home, env, data, app, codexHome, debugPort, helperPort };
  writeSettings(s, settings(app));
  cleanups.push(async () => {
    await endStrays(home, debugPort);
    // VV_KEEP_SANDBOX keeps the folder for a look after a failure.
    if (!process.env.VV_KEEP_SANDBOX) fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  });
  return s;
}

// Kills what a test left running and waits until each is gone (a process not
// this test's child is reaped by another), so that none still writes into the
// sandbox when it is removed.
export async function endStrays(home, debugPort) {
  const left = strays(home, debugPort);
  for (const pid of left) try { process.kill(pid, 'SIGKILL'); } catch {}
  await until('the stray processes to end', () => left.every((pid) => {
    try { return /^\S+ \(.*\) [ZX] /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return true; }
  }));
}

// Settings for the app folder with one relay selected (by default a relay
// nobody listens on, so that a model request fails); `extra` adds or replaces
// settings.
export function relaySettings(app, extra = {}, relayUrl = 'http://127.0.0.1:9/v1') {
  return {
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
    ...extra,
  };
}

// A GET on a loopback port answered with JSON: { status, body }.
export function getJson(port, route) {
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

// The processes running a program from inside `dir` (the instance's app folder).
export function codexPids(dir) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try { if (fs.readlinkSync(`/proc/${entry}/exe`).startsWith(dir + '/')) out.push(Number(entry)); } catch {}
  }
  return out;
}

// Replaced, never edited in place, as the manager program writes it.
export function writeSettings(s, settings) {
  const file = path.join(s.data, 'settings.json');
  fs.writeFileSync(`${file}.tmp`, JSON.stringify(settings, null, 2));
  fs.renameSync(`${file}.tmp`, file);
}

export function statusOf(s) {
  try { return JSON.parse(fs.readFileSync(path.join(s.data, 'latest-status.json'), 'utf8')); } catch { return null; }
}

export function logText(s) {
  try { return fs.readFileSync(path.join(s.data, 'vandrel-vivaze.log'), 'utf8'); } catch { return ''; }
}

// --background: no settings window is opened (there is none beside the program here).
// The clean-up ends the launcher with SIGTERM and waits for its exit.
export function startLauncher(s, cleanups, args = []) {
  const child = startProgram(s.home, ['--background', ...args], {}, { env: s.env });
  const exited = child.exited.then((e) => ({ ...e, at: Date.now() }));
  cleanups.push(() => stopProgram(child));
  return { child, exited, stderr: () => child.stderrText };
}

// The first launch status other than "starting".
export async function launched(s, run) {
  await until('a launch status', async () => {
    if (run.child.exitCode !== null) throw new Error(`launcher ended early: ${run.child.exitCode} ${run.stderr()}\n${logText(s)}`);
    const st = statusOf(s);
    return st && st.status !== 'starting';
  }, 60000);
  return statusOf(s);
}

// The stand-in's page, titled as the Codex page is.
export async function appPage(port, cleanups) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  cleanups.push(async () => { try { await browser.close(); } catch {} });
  let page;
  await until('the app page', async () => {
    for (const ctx of browser.contexts()) for (const p of ctx.pages()) if ((await p.title()) === 'ChatGPT') page = p;
    return !!page;
  });
  return page;
}

// The app page once the injected runtime's bridge function is there.
export async function bridgePage(port, cleanups) {
  const page = await appPage(port, cleanups);
  await until('the bridge helper',
              () => page.evaluate(() => typeof window.__codexSessionDeleteBridge === 'function').catch(() => false));
  return page;
}

// The DevTools port lists a page with its websocket.
export async function pageListed(port) {
  try {
    const { body } = await getJson(port, '/json');
    return body.some((t) => t.type === 'page' && t.webSocketDebuggerUrl);
  } catch { return false; }
}

// Notes in the page, in window.__statusAnswers, the status of every answer to
// the bridge watchdog's health check (a /backend/status call of the page's
// bridge function) from now on.
export async function noteHealthChecks(page) {
  await until('the bridge helper', () => page.evaluate(() => typeof window.__codexSessionDeleteBridge === 'function'));
  await page.evaluate(() => {
    const bridge = window.__codexSessionDeleteBridge;
    window.__statusAnswers = [];
    window.__codexSessionDeleteBridge = (route, payload) => {
      const answer = bridge(route, payload);
      if (route === '/backend/status') answer.then((a) => window.__statusAnswers.push(a && a.status));
      return answer;
    };
  });
}
