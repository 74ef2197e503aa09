// The launcher program itself in full mode against the Codex app stand-in
// (headless Chromium): the page runtime is injected into the app's page, a
// call the page makes over the binding reaches the launcher's bridge router
// and its answer comes back into the page, and after a reload of the page the
// watchdog's health check finds the bridge again.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { exitOf, until } from './lib/program.mjs';
import { appPage, bridgePage, fullModeSandbox, getJson, launched, logText, relaySettings, startLauncher } from './lib/full-mode.mjs';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// The shared full-mode sandbox; `page` replaces the stand-in's start page.
async function sandbox(page) {
  const s = await fullModeSandbox('vv-devtools-e2e-', relaySettings, cleanups);
  if (page) s.env.VV_STANDIN_PAGE = page;
  s.env.VV_STANDIN_ARGS_FILE = path.join(s.home, 'standin-args.txt');
  return s;
}

test('full mode injects the page runtime and a page call reaches the bridge router', async () => {
  const s = await sandbox();
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  const page = await appPage(s.debugPort, cleanups);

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
  await until('the runtime after the reload',
              () => page.evaluate(() => typeof window.__vandrelRuntime === 'object').catch(() => false), 10000);
  const again = await page.evaluate(() => window.__codexSessionDeleteBridge('/no-such-bridge-path', {}));
  assert.equal(typeof again.status, 'string', JSON.stringify(again));

  // Shutdown does not wait on the watchdog: the stop request comes while a
  // round's health check waits in the page for an answer that never comes
  // (the check's own time limit in the page held too), and the stop cuts the
  // round short. A shutdown that waited for the round would see the check's
  // DevTools reply limit run out, and the log would say so, or that the end
  // was forced at the end of its grace.
  await page.evaluate(() => {
    const bridge = window.__codexSessionDeleteBridge;
    window.__heldChecks = 0;
    window.__codexSessionDeleteBridge = (route, payload) => {
      if (route !== '/backend/status') return bridge(route, payload);
      window.__heldChecks += 1;
      const timer = window.setTimeout;
      window.setTimeout = () => { window.setTimeout = timer; return 0; };
      return new Promise(() => {});
    };
  });
  await until('a health check held in the page', () => page.evaluate(() => window.__heldChecks > 0));
  const held = logText(s).length;
  run.child.kill('SIGTERM');
  const exit = await exitOf(run.child);
  assert.equal(exit.code, 0, run.stderr());
  const after = logText(s).slice(held);
  const stop = after.search(/^.* launcher\.signal /m);
  assert.ok(stop >= 0, after);
  assert.doesNotMatch(after.slice(0, stop), /bridge\.health_check_failed/, `the held check ended before the stop came\n${after}`);
  assert.match(after.slice(stop), /launcher\.shutdown_requested /, after);
  assert.doesNotMatch(after.slice(stop), /timed out waiting for CDP|launcher\.shutdown_forced/, after);
});

// A frame of the app's page that calls the binding itself; its calls must
// never reach the launcher.
const framePage = 'data:text/html,<title>ChatGPT</title><body><div id=root>Codex stand-in</div>' +
  '<iframe srcdoc="<script>setInterval(() => { try { window.codexSessionDeleteV2(JSON.stringify(' +
  '{id: \'1\', path: \'/settings/set\', payload: {codexAppPasteFix: true}})); } catch (e) {} }, 200);</script>"></iframe></body>';

test('page calls through the program: settings masked both ways, the thread store, a read path, a frame refused', async () => {
  const s = await sandbox(framePage);
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  const page = await bridgePage(s.debugPort, cleanups);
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

  // The thread store answers for a thread it does not have, with the page's
  // session id: it looked for the database in the test instance's Codex home,
  // which the stand-in app never made.
  const del = await page.evaluate(() => window.__codexSessionDeleteBridge('/delete', { session_id: 'no-such-thread' }));
  assert.equal(del.status, 'failed', JSON.stringify(del));
  assert.equal(del.session_id, 'no-such-thread');
  assert.ok(del.message.startsWith(`Database not found: ${s.codexHome}${path.sep}`), JSON.stringify(del));
  assert.ok('undo_token' in del && 'backup_path' in del, JSON.stringify(del));

  // A read path answers too: the composer statistics of a session no request
  // was made in are an empty snapshot.
  const stats = await page.evaluate(() => window.__codexSessionDeleteBridge('/composer-stats', { session_id: 'x' }));
  assert.equal(stats.status, 'ok', JSON.stringify(stats));
  assert.deepEqual(stats.attempts, []);
  assert.equal(stats.latest, null);
  assert.equal(typeof stats.observed_at, 'number');

  // The frame kept calling all along: refused every time, nothing written.
  await until('a refused frame call', () => logText(s).includes('devtools.binding_call_refused'), 5000);
  assert.notEqual(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).codexAppPasteFix, true);

  run.child.kill('SIGTERM');
  const exit = await run.exited;
  assert.equal(exit.code, 0, run.stderr());
});
