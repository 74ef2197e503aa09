// A real browser against the helper: headless Chromium on a page of another
// origin cannot read the helper's answers or write into its log, while a page
// of the helper's own origin can.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

import { HANG_MS, startTool, stopProgram, until } from './lib/program.mjs';

let helper;
let helperPort;
let browser;
let page;
let foreign;
let foreignPort;
let home;
const logFile = () => path.join(home, '.veroriroveruz', 'vandrel-vivaze.log');

function waitFor(stream, pattern) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${pattern}: ${out}`)), HANG_MS);
    const onData = (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) {
        stream.off('data', onData);
        clearTimeout(timer);
        resolve(m);
      }
    };
    stream.on('data', onData);
  });
}

class Cdp {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.next = 1;
    this.pending = new Map();
    this.ws.on('message', (m) => {
      const msg = JSON.parse(m);
      if (msg.id && this.pending.has(msg.id)) {
        this.pending.get(msg.id)(msg);
        this.pending.delete(msg.id);
      }
    });
  }
  open() { return new Promise((resolve, reject) => { this.ws.once('open', resolve); this.ws.once('error', reject); }); }
  send(method, params = {}) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve) => this.pending.set(id, resolve));
  }
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    return r.result?.result?.value;
  }
  close() { this.ws.close(); }
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-helper-browser-'));
  helper = await startTool(home, 'vvtool_helper_serve', ['--port', '0'], { CODEX_HOME: '' });
  helperPort = helper.port;

  foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  foreignPort = foreign.address().port;

  browser = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--remote-debugging-port=0',
    `--user-data-dir=${path.join(home, 'chromium')}`, `http://localhost:${foreignPort}/`],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  const devtools = (await waitFor(browser.stderr, /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//))[1];
  let target;
  await until('the page of the other origin', async () => {
    const list = await (await fetch(`http://127.0.0.1:${devtools}/json/list`)).json();
    target = list.find((t) => t.type === 'page' && t.url.includes(String(foreignPort)));
    return !!target;
  });
  page = new Cdp(target.webSocketDebuggerUrl);
  await page.open();
  await page.send('Runtime.enable');
});

after(async () => {
  page?.close();
  const exited = (child) => new Promise((r) => (child.exitCode !== null || child.signalCode ? r() : child.once('exit', r)));
  if (browser) {
    browser.kill('SIGKILL');
    await exited(browser);
  }
  await stopProgram(helper);
  foreign?.close();
  rmSync(home, { recursive: true, force: true });
});

test('a page of another origin cannot read the helper', async () => {
  const read = await page.evaluate(
    `fetch('http://127.0.0.1:${helperPort}/backend/status').then(r => 'read ' + r.status, e => 'blocked')`);
  assert.equal(read, 'blocked');
  const spend = await page.evaluate(
    `fetch('http://127.0.0.1:${helperPort}/v1/responses', {method: 'POST', headers: {'content-type': 'application/json'},
       body: '{"model":"m","input":"hi"}'}).then(r => 'read ' + r.status, e => 'blocked')`);
  assert.equal(spend, 'blocked');
  const refusals = () => (existsSync(logFile()) ? readFileSync(logFile(), 'utf8') : '').split('helper.request_forbidden').length - 1;
  const before = refusals();
  await page.evaluate(
    `navigator.sendBeacon('http://127.0.0.1:${helperPort}/diagnostics/log', JSON.stringify({event: 'from-elsewhere'}))`);
  await until('the beacon refused', () => refusals() > before);
  const log = readFileSync(logFile(), 'utf8');
  assert.ok(!log.includes('renderer.from-elsewhere'), 'the beacon of a foreign page reached the log');
  assert.ok(log.includes('helper.request_forbidden'));
});

test('a page of the helper own origin is served', async () => {
  await page.send('Page.enable');
  await page.send('Page.navigate', { url: `http://127.0.0.1:${helperPort}/backend/status` });
  await until('the page on the helper origin', async () =>
    (await page.evaluate('location.origin + " " + document.readyState')) === `http://127.0.0.1:${helperPort} complete`);
  const status = await page.evaluate(
    `fetch('/backend/status', {method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'})
       .then(r => r.json()).then(j => j.status, e => 'blocked')`);
  assert.equal(status, 'ok');
  await page.evaluate(
    `fetch('/diagnostics/log', {method: 'POST', headers: {'content-type': 'application/json'},
       body: JSON.stringify({event: 'from-own-page'})}).then(r => r.status)`);
  await until('the page\'s event in the log', () => readFileSync(logFile(), 'utf8').includes('renderer.from-own-page'));
});
