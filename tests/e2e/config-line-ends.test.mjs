// A user's config.toml in every form an editor leaves it (LF or CRLF line
// ends, with or without a byte-order mark) through a relay apply and the
// switch back to the official login, done by the launcher's own code
// (vvtool_relay_apply): the head comment, the notes on keys and the line ends
// stay as the user wrote them, and the real Codex client still reads the file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { relaySettings } from './lib/full-mode.mjs';
import { HANG_MS, codexBin } from './lib/program.mjs';

const applyBin = path.join(process.env.VV_TOOLS_DIR ?? '.', 'vvtool_relay_apply');

const relayUrl = 'http://127.0.0.1:9/v1';
const userLines = [
  '# Personal Codex settings',
  '# kept at the top',
  '',
  '# my note on the policy',
  'approval_policy = "never"  # never ask',
  '',
  '[mcp_servers.docs]',
  'command = "docs-mcp"',
  'enabled = false',
];

const variants = [
  { name: 'LF', bom: '', eol: '\n' },
  { name: 'CRLF', bom: '', eol: '\r\n' },
  { name: 'BOM + LF', bom: '\uFEFF', eol: '\n' },
  { name: 'BOM + CRLF', bom: '\uFEFF', eol: '\r\n' },
];

let root;
before(() => { root = mkdtempSync(path.join(tmpdir(), 'vv-config-line-ends-')); });
after(() => rmSync(root, { recursive: true, force: true }));

function settingsFor(dir, selection) {
  const file = path.join(dir, 'settings.json');
  const settings = relaySettings(dir, { relayProfilesEnabled: selection.kind === 'relay', activeSelection: selection }, relayUrl);
  writeFileSync(file, JSON.stringify(settings, null, 2));
  return file;
}

function env(dir) {
  return { ...process.env, HOME: dir, CODEX_HOME: path.join(dir, '.codex'), XDG_CONFIG_HOME: '', XDG_DATA_HOME: '' };
}

function apply(dir, selection) {
  const r = spawnSync(applyBin, [settingsFor(dir, selection)], { env: env(dir), encoding: 'utf8', timeout: HANG_MS });
  assert.equal(r.status, 0, `apply failed: ${r.stdout}${r.stderr}`);
}

// What the real Codex client makes of the file: its MCP servers as it lists them.
function codexServers(dir) {
  const r = spawnSync(codexBin, ['mcp', 'list', '--json'], { env: env(dir), cwd: dir, encoding: 'utf8', timeout: HANG_MS });
  assert.equal(r.status, 0, `codex refused the config: ${r.stderr}`);
  return JSON.parse(r.stdout).map((s) => s.name);
}

function assertLayoutKept(config, eol, what) {
  const lines = config.split(eol);
  for (const line of userLines.filter((l) => l)) assert.ok(lines.includes(line), `${what}: missing ${JSON.stringify(line)} in\n${JSON.stringify(config)}`);
  assert.ok(config.startsWith('# Personal Codex settings'), `${what}: the head comment moved: ${JSON.stringify(config)}`);
  const bare = config.replaceAll('\r\n', '');
  if (eol === '\r\n') assert.ok(!bare.includes('\n'), `${what}: an LF line end in a CRLF file: ${JSON.stringify(config)}`);
  else assert.ok(!config.includes('\r'), `${what}: a CR in an LF file: ${JSON.stringify(config)}`);
}

for (const v of variants) {
  test(`a ${v.name} config.toml through a relay apply and back to the official login`, () => {
    const dir = mkdtempSync(path.join(root, 'home-'));
    const codexHome = path.join(dir, '.codex');
    mkdirSync(codexHome, { recursive: true });
    const file = path.join(codexHome, 'config.toml');
    writeFileSync(file, v.bom + userLines.join(v.eol) + v.eol);
    assert.deepEqual(codexServers(dir), ['docs']);

    apply(dir, { kind: 'relay', profileId: 'alpha' });
    let config = readFileSync(file, 'utf8');
    assertLayoutKept(config, v.eol, 'relay');
    assert.ok(config.split(v.eol).includes('model_provider = "alpha"'), JSON.stringify(config));
    assert.deepEqual(codexServers(dir), ['docs']);

    apply(dir, { kind: 'officialLive' });
    config = readFileSync(file, 'utf8');
    assertLayoutKept(config, v.eol, 'official');
    assert.doesNotMatch(config, /^model_provider\s*=/m);
    assert.deepEqual(codexServers(dir), ['docs']);
  });
}
