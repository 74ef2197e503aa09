// The shipped program on a helper port that a foreign program holds: it names
// the holder, leaves the manager program a conflict request, and a stop
// request ends its wait at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

const BIN = process.env.VV_BIN;

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('a foreign listener on the helper port is reported, and SIGTERM ends the wait', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vv-conflict-e2e-'));
  const squatter = net.createServer((s) => s.destroy());
  const port = await new Promise((resolve) => squatter.listen(0, '127.0.0.1', () => resolve(squatter.address().port)));
  const child = spawn(BIN, ['--helper-only', '--helper-port', String(port)], {
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', CODEX_HOME: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const data = path.join(dir, '.veroriroveruz');
  try {
    const message = `[launcher] helper 端口 ${port} 被第三方进程（pid ${process.pid}）占用，释放后自动重试。`;
    await until('the third-party message', () => stderr.includes(message));
    const log = readFileSync(path.join(data, 'vandrel-vivaze.log'), 'utf8');
    assert.match(log, new RegExp(`helper\\.bind_conflict_thirdparty .*port=${port} pid=${process.pid} process=node`));
    const requestFile = path.join(data, 'port-conflict-request.json');
    assert.ok(existsSync(requestFile));
    const request = JSON.parse(readFileSync(requestFile, 'utf8'));
    assert.equal(request.port, port);
    assert.equal(request.pid, process.pid);
    assert.equal(request.command, 'node');
    assert.ok(request.started_at_ms > 0);
    // The back-off between binds ends on the stop request, not after it.
    const asked = Date.now();
    child.kill('SIGTERM');
    const code = await exited;
    assert.equal(code, 0, stderr);
    assert.ok(Date.now() - asked < 5000, `stopped after ${Date.now() - asked} ms`);
    assert.match(readFileSync(path.join(data, 'vandrel-vivaze.log'), 'utf8'), /launcher\.shutdown_requested .*road=helper_only/);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    squatter.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
