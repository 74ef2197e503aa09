// The launcher program's first full start in a fresh home: before anything
// else it installs its desktop entry points (the shortcut on the Desktop, the
// URL handler with its scheme association and the uninstall entry), each valid
// for desktop-file-validate, and logs launcher.ensure_entrypoint as ok.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

import { exitOf, freePort, startProgram } from './lib/program.mjs';

const BIN = process.env.VV_BIN;

test('a first start installs valid desktop entries', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-desktop-e2e-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const env = { ...process.env, HOME: home, TARNWICK_GUARD_PORT: String(await freePort()) };
  for (const k of ['CODEX_HOME', 'VANDREL_TEST_INSTANCE_ROOT', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_DESKTOP_DIR',
                   'TARNWICK_LAUNCHER_GUARD_PORT', 'TARNWICK_GUARD_PORT_OFFSET'])
    delete env[k];
  // No settings yet: onboarding is due, so the run hands over to the manager
  // program (absent here) right after the entry check.
  await exitOf(startProgram(home, ['--background'], {}, { env }));

  const log = fs.readFileSync(path.join(home, '.veroriroveruz', 'vandrel-vivaze.log'), 'utf8');
  const line = log.split('\n').find((l) => l.includes('launcher.ensure_entrypoint'));
  assert.ok(line, log);
  assert.match(line, /status=ok/);
  assert.match(line, /入口已安装。/);

  const shortcut = path.join(home, 'Desktop', 'VerorirOveruz.desktop');
  const apps = path.join(home, '.local', 'share', 'applications');
  for (const f of [shortcut, path.join(apps, 'vandrel-vivaze-url-handler.desktop'),
                   path.join(apps, 'vandrel-vivaze-uninstall.desktop')]) {
    const v = spawnSync('desktop-file-validate', [f], { encoding: 'utf8' });
    assert.equal(v.status, 0, `${f}: ${v.stdout}${v.stderr}`);
    assert.doesNotMatch(v.stdout, /error/, f);
  }
  const exec = fs.readFileSync(shortcut, 'utf8').split('\n').find((l) => l.startsWith('Exec='));
  assert.equal(exec, `Exec=${path.join(path.dirname(fs.realpathSync(BIN)), 'vandrel-vivaze')}`);
  assert.match(fs.readFileSync(path.join(home, '.config', 'mimeapps.list'), 'utf8'),
               /^x-scheme-handler\/vandrel-vivaze=vandrel-vivaze-url-handler\.desktop;$/m);
});
