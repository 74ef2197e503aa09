// What the shipped program in full mode tells the user and the manager
// program: the launch status of a start that failed keeps its cause behind a
// Chinese lead, the status says the launch ended once the launcher has, and
// a key mask the settings screen sends back never becomes a key.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { bridgePage, fullModeSandbox, launched, logText, relaySettings, startLauncher, statusOf } from './lib/full-mode.mjs';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

const secret = 'sk-alpha-key-123456';

function faults(s) {
  try { return JSON.parse(fs.readFileSync(path.join(s.data, 'fault-queue.json'), 'utf8')).pending; } catch { return []; }
}

const failedStarts = [
  {
    name: 'the app file without its execute bit',
    setup: (s) => fs.chmodSync(path.join(s.app, 'ChatGPT.exe'), 0o644),
    words: (s) => [`failed to launch Codex executable ${path.join(s.app, 'ChatGPT.exe')}`, 'Permission denied'],
    osError: 13,
  },
  {
    name: 'a backups folder that cannot be made',
    setup: (s) => {
      fs.mkdirSync(s.codexHome, { recursive: true });
      fs.writeFileSync(path.join(s.codexHome, 'config.toml'), 'approval_policy = "never"\n');
      fs.writeFileSync(path.join(s.codexHome, 'backups'), 'a file where the folder goes\n');
    },
    words: (s) => [`无法创建 Codex 配置备份目录 ${path.join(s.codexHome, 'backups')}`, 'Not a directory'],
    osError: 20,
  },
];

for (const c of failedStarts) {
  test(`a failed start tells its cause: ${c.name}`, async () => {
    const s = await fullModeSandbox('vv-words-failed-', relaySettings, cleanups);
    await c.setup(s);
    const run = startLauncher(s, cleanups);
    const exit = await run.exited;
    assert.equal(exit.code, 1, run.stderr());
    const status = statusOf(s);
    assert.equal(status?.status, 'failed', JSON.stringify(status) + logText(s));
    assert.ok(status.message.startsWith('Codex 启动失败：'), status.message);
    for (const w of c.words(s)) assert.ok(status.message.includes(w), `${JSON.stringify(w)} not in ${status.message}`);
    if (c.osError !== undefined) {
      const fault = faults(s).at(-1);
      assert.equal(fault?.osError, c.osError, JSON.stringify(faults(s)));
    }
  });
}

test('the status says the launch ended once SIGTERM ended the launcher', async () => {
  const s = await fullModeSandbox('vv-words-ended-', relaySettings, cleanups);
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  run.child.kill('SIGTERM');
  const exit = await run.exited;
  assert.equal(exit.code, 0, run.stderr());
  const after = statusOf(s);
  assert.equal(after.status, 'ended', JSON.stringify(after));
  assert.equal(after.message, 'Codex 启动器已退出');
  assert.equal(after.helper_port, s.helperPort);
});

test('a masked key copied into a new profile through the page bridge is the key it masks, or refused', async () => {
  const s = await fullModeSandbox('vv-words-masks-', relaySettings, cleanups);
  const run = startLauncher(s, cleanups);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  const page = await bridgePage(s.debugPort, cleanups);
  const settingsFile = path.join(s.data, 'settings.json');
  const storedKeys = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8')).relayProfiles
    .map((p) => [p.id, JSON.parse(p.authContents).OPENAI_API_KEY]);

  // The screen copies the profile it was shown (masks included) under a new id.
  const got = await page.evaluate(() => window.__codexSessionDeleteBridge('/settings/get', {}));
  assert.ok(!JSON.stringify(got).includes(secret));
  const copy = { ...got.relayProfiles[0], id: 'alpha-copy', name: 'Relay alpha (copy)' };
  const set = await page.evaluate((profiles) => window.__codexSessionDeleteBridge('/settings/set', { relayProfiles: profiles }),
                                  [...got.relayProfiles, copy]);
  assert.ok(!JSON.stringify(set).includes(secret), JSON.stringify(set));
  assert.deepEqual(storedKeys(), [['alpha', secret], ['alpha-copy', secret]]);

  // A mask that stands for no stored key is refused, the file as it was.
  const before = fs.readFileSync(settingsFile, 'utf8');
  const typed = { ...copy, authContents: JSON.stringify({ OPENAI_API_KEY: 'sk-bet\u2022\u2022\u2022\u20229999' }) };
  const refused = await page.evaluate((profiles) => window.__codexSessionDeleteBridge('/settings/set', { relayProfiles: profiles }),
                                      [got.relayProfiles[0], typed]);
  assert.equal(refused.status, 'failed', JSON.stringify(refused));
  assert.equal(refused.message, '设置未保存：alpha-copy 的 Key 仍是遮盖值');
  assert.equal(fs.readFileSync(settingsFile, 'utf8'), before);

  run.child.kill('SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
});
