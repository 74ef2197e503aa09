// The launcher program under its own name, started a second time while a
// first copy runs with its Codex app (the stand-in: headless Chromium): the
// second start finds the guard held, recognises the app the first one
// started, and takes over. Afterwards one app runs, and a helper and a
// launcher live for as long as it does.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { backendStatus, startProgram, stopProgram, until } from './lib/program.mjs';
import {
  appPage, codexPids, fullModeSandbox, launched, logText, noteHealthChecks, pageListed, relaySettings, startLauncher, strays,
} from './lib/full-mode.mjs';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// A start in the foreground, as the user's second click starts it.
function startForeground(s) {
  const child = startProgram(s.home, [], {}, { env: s.env });
  cleanups.push(() => stopProgram(child));
  return { child, exited: child.exited, stderr: () => child.stderrText };
}

const running = (run) => run.child.exitCode === null && run.child.signalCode === null;

test('a second start takes over the running app and serves it for as long as it runs', async () => {
  assert.equal(path.basename(process.env.VV_BIN), 'vandrel-vivaze');
  const s = await fullModeSandbox('vv-takeover-e2e-', relaySettings, cleanups);
  s.env.VV_STANDIN_ARGS_FILE = path.join(s.home, 'standin-args.txt');
  const first = startLauncher(s, cleanups);
  const status = await launched(s, first);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  await until('the DevTools page', () => pageListed(s.debugPort), 30000);
  const apps = codexPids(s.app);
  assert.equal(apps.length, 1, `one app runs: ${apps}`);

  const second = startForeground(s);
  await until('the take-over', async () => {
    if (!running(second)) throw new Error(`second start ended: ${second.child.exitCode} ${second.stderr()}\n${logText(s)}`);
    return logText(s).includes('launcher.activate_existing_codex');
  }, 60000);
  const log = logText(s);
  assert.match(log, /launcher\.already_running /);
  // The running app was recognised as one a launcher started: its DevTools
  // port answers, so it was neither stopped nor taken over by a new copy.
  assert.ok(!log.includes('launcher.takeover_running_codex'), log);
  assert.match(log, /launcher\.activate_existing_codex .*injection_ready=true/, log);
  const [event] = log.split('\n').filter((l) => l.includes('launcher.activate_existing_codex'));
  assert.ok(event.includes(`process_ids=[${apps[0]}`), event);

  // One app afterwards: the copy the second start launched handed over to it.
  await until('one app', () => codexPids(s.app).length === 1 && codexPids(s.app)[0] === apps[0], 20000);
  // The second start's helper took the port over from the first copy.
  await first.exited;

  // A helper and a launcher alive while the app runs: two rounds of the
  // bridge watchdog, five seconds apart, are answered in the page after the
  // first copy ended (a start that followed the copy it launched itself
  // would have ended within three process checks, two seconds apart).
  const page = await appPage(s.debugPort, cleanups);
  await noteHealthChecks(page);
  await until('two health checks answered', async () => {
    if (!running(second)) throw new Error(`second start ended: ${second.child.exitCode} ${second.stderr()}\n${logText(s)}`);
    return (await page.evaluate(() => window.__statusAnswers.filter((a) => a === 'ok').length)) >= 2;
  }, 30000);
  assert.ok(await backendStatus(s.helperPort), 'a helper answers on the instance\'s port');
  assert.ok(running(second), second.stderr());

  // The app ends: the launcher serving it follows it out.
  process.kill(apps[0], 'SIGTERM');
  const exit = await second.exited;
  assert.equal(exit.code, 0, second.stderr() + logText(s));
  await until('no process of the install left', () => codexPids(s.app).length === 0, 5000);
  assert.deepEqual(strays(s.home, s.debugPort), []);
});
