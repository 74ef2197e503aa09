// The real Codex client through the helper to Chat Completions relays that
// answer in shapes real relays send: one JSON chat.completion for a streamed
// request, tool calls without index or id, each whole in its own chunk, and
// text cut between the two halves of an emoji. Codex must run every command
// the relay asked for and finish the turn with the whole text.
// The helper is the shipped program itself, in helper-only mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startChatRelay, textPieces } from './fakes/proxy-chat-relay.mjs';
import { runCodex, startHelper, stopAndRemove } from './lib/program.mjs';

async function withHelper(script, body) {
  const home = mkdtempSync(path.join(tmpdir(), 'vv-proxy-shapes-'));
  const relay = await startChatRelay(script);
  mkdirSync(path.join(home, '.veroriroveruz'), { recursive: true });
  writeFileSync(path.join(home, '.veroriroveruz', 'settings.json'), JSON.stringify({
    relayProfiles: [{ id: 'chat', name: 'Chat Fake', upstreamBaseUrl: relay.url, apiKey: 'sk-chat-relay', protocol: 'chatCompletions', relayMode: 'pureApi' }],
    activeRelayId: 'chat', relayProfilesEnabled: true, activeSelection: { kind: 'relay', profileId: 'chat' },
  }));
  const codexHome = path.join(home, 'codex-home');
  // The shipped program in helper-only mode, as Codex meets it.
  let helper;
  try {
    helper = await startHelper(home, { env: { CODEX_HOME: codexHome } });
    const port = helper.port;
    mkdirSync(codexHome, { recursive: true });
    writeFileSync(path.join(codexHome, 'config.toml'), [
      'model = "chat-fake"', 'model_provider = "vvhelper"', '[model_providers.vvhelper]', 'name = "VV helper"',
      `base_url = "http://127.0.0.1:${port}/v1"`, 'wire_api = "responses"', 'env_key = "VV_PROXY_E2E_KEY"',
      'request_max_retries = 0', 'stream_max_retries = 0', '',
    ].join('\n'));
    const env = { ...process.env, HOME: home, CODEX_HOME: codexHome, VV_PROXY_E2E_KEY: 'placeholder' };
    const r = await runCodex(['--skip-git-repo-check', 'Run the commands, then report.'], { env, cwd: home });
    await body(r, relay);
  } finally {
    try {
      await stopAndRemove(home, helper);
    } finally {
      await relay.close();
    }
  }
}

function toolResults(relay) {
  const last = JSON.parse(relay.requests.at(-1).body);
  return last.messages.filter((m) => m.role === 'tool').map((m) => String(m.content));
}

test('a JSON chat.completion answer to a streamed request still runs the tool and finishes', async () => {
  const marker = 'vv-shape-json-5150';
  await withHelper({ form: 'json', exec: `echo ${marker}`, finalText: 'Done, it printed' }, async (r, relay) => {
    assert.equal(r.code, 0, `codex failed:\n${r.out}\n${r.err}`);
    assert.ok(JSON.parse(relay.requests[0].body).stream, 'Codex asked for a stream');
    assert.ok(toolResults(relay).some((t) => t.includes(marker)), 'the command ran');
    assert.match(r.out, /Done, it printed/);
  });
});

test('tool calls without index or id are two calls, and both commands run', async () => {
  const a = 'vv-shape-first-2718';
  const b = 'vv-shape-second-3141';
  await withHelper({ form: 'noindex', execs: [`echo ${a}`, `echo ${b}`], finalText: 'Both ran' }, async (r, relay) => {
    assert.equal(r.code, 0, `codex failed:\n${r.out}\n${r.err}`);
    const results = toolResults(relay);
    assert.ok(results.some((t) => t.includes(a)), `the first command ran: ${results}`);
    assert.ok(results.some((t) => t.includes(b)), `the second command ran: ${results}`);
    assert.match(r.out, /Both ran/);
  });
});

test('an emoji whose halves come in two chunks reaches Codex whole', async () => {
  const finalText = 'Result \u{1F44B}\u{1F3FD} FIDELITY_ONE seen';
  // The relay's cut falls between the halves of the first emoji.
  assert.ok(textPieces(finalText).some((p) => /[\ud800-\udbff]$/.test(p)), 'the relay splits a pair');
  await withHelper({ exec: 'echo vv-shape-emoji-1618', finalText }, async (r) => {
    assert.equal(r.code, 0, `codex failed:\n${r.out}\n${r.err}`);
    assert.ok(r.out.includes(finalText), `the answer came whole:\n${r.out}`);
  });
});
