// Thread delete and undo through the shipped program's page bridge (full mode
// with the Codex app stand-in), on a Codex home the real Codex CLI made, with
// what Codex leaves behind when it races a delete: the thread's row written
// back with the values it read before the delete (its own time and token
// count moved on), and a journal record whose edit can never finish. Either
// way the undo brings the thread back (its row and every byte of its
// rollout), the home takes the next edit, and the CLI resumes the thread
// afterwards.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';

import { bridgePage, fullModeSandbox, launched, logText, relaySettings, startLauncher } from './lib/full-mode.mjs';

const makeHome = path.join(process.env.VV_SOURCE_DIR ?? '..', 'tests', 'threads', 'make_codex_home.mjs');

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// make_codex_home.mjs with the real Codex CLI; resolves with its JSON line.
function codexCli(home, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [makeHome, home, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.once('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`codex: ${code} ${err}`))));
  });
}

function sqlite(db, ...commands) {
  const r = spawnSync('sqlite3', [db, ...commands], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// The thread's row as the statement that inserts it again, every value as stored.
const insertOf = (db, id) => sqlite(db, '.mode insert threads', `SELECT * FROM threads WHERE id = '${id}'`);
// The thread's row as JSON, or undefined.
const rowOf = (db, id) => JSON.parse(sqlite(db, '-json', `SELECT * FROM threads WHERE id = '${id}'`) || '[]')[0];

test('a delete undone over what a racing Codex left: a stale row, a record that cannot finish', async () => {
  const s = await fullModeSandbox('vv-thread-delete-e2e-', relaySettings, cleanups);
  const home = s.codexHome;
  const ws = path.join(s.home, 'ws');
  await codexCli(home, ['--provider', 'alpha', '--threads', '2', '--cwd', ws]);
  const state = path.join(home, 'state_5.sqlite');
  const threads = sqlite(state, 'SELECT id, rollout_path FROM threads ORDER BY created_at, id')
    .trim().split('\n').map((l) => l.split('|'));
  assert.equal(threads.length, 2);

  const run = startLauncher(s, cleanups);
  cleanups.push(async () => {
    if (run.child.exitCode !== null || run.child.signalCode !== null) return;
    run.child.kill('SIGTERM');
    await run.exited;
  });
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  const page = await bridgePage(s.debugPort, cleanups);
  const call = (route, payload) => page.evaluate(([r, p]) => window.__codexSessionDeleteBridge(r, p), [route, payload]);

  const journal = path.join(home, 'backups_state', 'journal');
  const aside = path.join(home, 'backups_state', 'journal-set-aside', '0000000000001-aa.json');
  const cases = [
    {
      name: 'Codex wrote the row back as it read it before the delete',
      thread: threads[0],
      before: () => {},
      // What the CLI does once it finds the rollout gone; the undo keeps the
      // later time and puts back every other saved value.
      after: (id, insert, saved) => {
        sqlite(state, insert, 'UPDATE threads SET updated_at = updated_at + 1000, updated_at_ms = updated_at_ms + 1000000, ' +
                              `tokens_used = tokens_used + 1000 WHERE id = '${id}'`);
        return { ...saved, updated_at: saved.updated_at + 1000, updated_at_ms: saved.updated_at_ms + 1000000 };
      },
      deleted: '已从本地存储删除',
    },
    {
      // A record naming a database that is no database: its edit can never finish.
      name: 'a record that cannot finish, then another thread',
      thread: threads[1],
      before: () => {
        const broken = path.join(s.home, 'not-a-database.sqlite');
        fs.writeFileSync(broken, 'x'.repeat(4096));
        fs.mkdirSync(journal, { recursive: true, mode: 0o700 });
        fs.writeFileSync(path.join(journal, '0000000000001-aa.json'), JSON.stringify({
          kind: 'thread-delete', phase: 'changing', created_at_ms: 1,
          plan: { databases: [{ path: broken, schema: 'threads', id: 'x', linked: [], linked_id: 'x' }],
                  files: [], backups: [], token: 't' },
        }), { mode: 0o600 });
      },
      after: (id, insert, saved) => saved,
      deleted: `已从本地存储删除（上次中断的编辑无法完成，已另存：${aside}）`,
    },
  ];
  for (const c of cases) {
    const [id, rollout] = c.thread;
    const row = rowOf(state, id);
    const insert = insertOf(state, id);
    const saved = fs.readFileSync(rollout);
    assert.match(insert, /^INSERT INTO threads VALUES/, c.name);
    c.before();

    const del = await call('/delete', { session_id: id });
    assert.equal(del.status, 'local_deleted', `${c.name}: ${JSON.stringify(del)}`);
    assert.equal(del.message, c.deleted, c.name);
    assert.equal(rowOf(state, id), undefined, c.name);
    assert.ok(!fs.existsSync(rollout), c.name);
    const expected = c.after(id, insert, row);

    const undo = await call('/undo', { undo_token: del.undo_token });
    assert.equal(undo.status, 'undone', `${c.name}: ${JSON.stringify(undo)}`);
    assert.equal(undo.message, 'Local session restored from backup', c.name);
    assert.deepEqual(rowOf(state, id), expected, c.name);
    assert.deepEqual(fs.readFileSync(rollout), saved, c.name);

    // The CLI takes the thread up again where it was.
    await codexCli(home, ['--provider', 'alpha', '--resume', id, '--cwd', ws]);
    const resumed = fs.readFileSync(rollout);
    assert.ok(resumed.length > saved.length && resumed.subarray(0, saved.length).equals(saved), c.name);
  }
  // The record that could not finish is kept aside, no longer in the journal.
  assert.ok(fs.existsSync(aside));
  assert.ok(!fs.existsSync(path.join(journal, '0000000000001-aa.json')));

  run.child.kill('SIGTERM');
  const exit = await run.exited;
  assert.equal(exit.code, 0, run.stderr());
});
