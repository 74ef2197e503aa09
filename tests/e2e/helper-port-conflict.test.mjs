// The shipped program on a helper port that a foreign program holds: it names
// the holder, leaves the manager program a conflict request, and a stop
// request ends its wait at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

import { exitOf, startProgram, stopProgram, until } from './lib/program.mjs';


test('a foreign listener on the helper port is reported, and SIGTERM ends the wait', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vv-conflict-e2e-'));
  const squatter = net.createServer((s) => s.destroy());
  const port = await new Promise((resolve) => squatter.listen(0, '127.0.0.1', () => resolve(squatter.address().port)));
  const child = startProgram(dir, ['--helper-only', '--helper-port', String(port)]);
  const data = path.join(dir, '.veroriroveruz');
  try {
    const message = `[launcher] helper 端口 ${port} 被第三方进程（pid ${process.pid}）占用，释放后自动重试。`;
    await until('the third-party message', () => child.stderrText.includes(message));
    const log = readFileSync(path.join(data, 'vandrel-vivaze.log'), 'utf8');
    assert.match(log, new RegExp(`helper\\.bind_conflict_thirdparty .*port=${port} pid=${process.pid} process=node`));
    const requestFile = path.join(data, 'port-conflict-request.json');
    assert.ok(existsSync(requestFile));
    const request = JSON.parse(readFileSync(requestFile, 'utf8'));
    assert.equal(request.port, port);
    assert.equal(request.pid, process.pid);
    assert.equal(request.command, 'node');
    assert.ok(request.started_at_ms > 0);
    // The back-off between binds ends on the stop request, not after it: the
    // port is let go of once the request is in (the program logged the
    // signal), so a back-off that outlived the request would end in a bind
    // that takes the port, and the log would say the helper listens. The
    // request comes as the first pause begins, seconds before it ends.
    child.kill('SIGTERM');
    const logged = () => readFileSync(path.join(data, 'vandrel-vivaze.log'), 'utf8');
    await until('the stop request in the log', () => /launcher\.signal /.test(logged()));
    await new Promise((resolve) => squatter.close(resolve));
    const { code } = await exitOf(child);
    assert.equal(code, 0, child.stderrText);
    const ended = logged();
    assert.match(ended, /launcher\.shutdown_requested .*road=helper_only/);
    assert.doesNotMatch(ended, /helper\.listening|launcher\.helper_port_recovered/, 'a bind ran after the stop request');
  } finally {
    await stopProgram(child);
    if (squatter.listening) squatter.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
