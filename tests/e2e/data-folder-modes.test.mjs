// The data folder as the shipped program leaves it: every folder it makes is
// the user's alone (0700) and so is every file it writes there (0600): the
// log, the start lock and its folder, the last-error record of a failed
// relay request; an older data folder of mode 0755 is tightened.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { startHelper, stopAndRemove, until } from './lib/program.mjs';

// Every folder and file below `dir` (and `dir` itself) whose mode is not the user's alone.
function wider(dir) {
  const out = [];
  const check = (p, isDir) => {
    const mode = fs.statSync(p).mode & 0o777;
    if (mode !== (isDir ? 0o700 : 0o600)) out.push(`${p} ${mode.toString(8)}`);
  };
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      check(p, e.isDirectory());
      if (e.isDirectory()) walk(p);
    }
  };
  check(dir, true);
  walk(dir);
  return out;
}

function rawRequest(port, bytes) {
  return new Promise((resolve) => {
    // The request is written, not ended: a client that closes its side has
    // left, and the helper ends its relay request.
    const s = net.connect(port, '127.0.0.1', () => s.write(bytes));
    let data = '';
    s.on('data', (d) => { data += d; });
    s.on('error', () => resolve(data));
    s.on('close', () => resolve(data));
  });
}

test('the helper leaves only user-only folders and files in its data folder', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vv-modes-'));
  const data = path.join(home, '.veroriroveruz');
  fs.mkdirSync(data, { mode: 0o755 });
  fs.chmodSync(data, 0o755);
  // A relay nobody listens on, so that a model request fails and is recorded.
  const relay = 'http://127.0.0.1:9/v1';
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    relayProfiles: [{
      id: 'gone', name: 'Gone Relay', upstreamBaseUrl: relay, apiKey: 'sk-gone', protocol: 'responses', relayMode: 'pureApi',
      configContents: `model_provider = "gone"\n[model_providers.gone]\nbase_url = "${relay}"\n`,
    }],
    activeRelayId: 'gone', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'gone' },
  }), { mode: 0o600 });
  let child;
  try {
    child = await startHelper(home);
    const port = child.port;
    // A refused request, then a model request whose relay cannot be reached.
    const refused = await rawRequest(port, `GET /backend/status HTTP/1.1\r\nHost : 127.0.0.1:${port}\r\n\r\n`);
    assert.match(refused, /^HTTP\/1\.1 400 /);
    const body = '{"model":"m","input":"hi"}';
    const failed = await rawRequest(port, `POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    assert.match(failed, /^HTTP\/1\.1 502 /);
    await until('the failure record', () => fs.existsSync(path.join(data, 'helper-last-error.json')));
    assert.ok(fs.existsSync(path.join(data, 'locks')), fs.readdirSync(data).join(' '));
    assert.deepEqual(wider(data), []);
  } finally {
    await stopAndRemove(home, child);
  }
});
