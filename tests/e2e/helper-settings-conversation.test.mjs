// The shipped program in helper-only mode on two things the settings decide:
// a settings file it cannot read is said (in /backend/status and in every
// proxy answer, with the cause) while the file stays as the user left it;
// and on an aggregate whose members take turns per conversation and both
// list the model Codex asks for, the real Codex CLI's turns of one
// conversation (exec, then resume twice) reach one member, however many
// requests each turn makes, and a second conversation reaches the other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';

import { startRelay } from './fakes/relay-responses.mjs';
import { backendStatus, runCodex as codexExec, startHelper, stopAndRemove, until } from './lib/program.mjs';

let home, codexHome, dataDir, settingsFile, launcher, port;

function env(extra = {}) {
  const e = { ...process.env, HOME: home, CODEX_HOME: codexHome, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', ...extra };
  delete e.OPENAI_API_KEY;
  return e;
}

function runCodex(args) {
  return codexExec(args, { env: env({ VV_CONVERSATION_E2E_KEY: 'placeholder' }), cwd: home });
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-settings-conv-'));
  codexHome = path.join(home, '.codex');
  dataDir = path.join(home, '.veroriroveruz');
  settingsFile = path.join(dataDir, 'settings.json');
  mkdirSync(codexHome, { recursive: true });
  mkdirSync(dataDir, { recursive: true });
});

after(async () => {
  await stopAndRemove(home, launcher);
});

test('a settings file that cannot be read is said, with its cause, and left as it is', async () => {
  // Cut off in the middle, as a full disk or a crash of another writer leaves it.
  const truncated = '{\n  "relayProfilesEnabled": true,\n  "relayProfiles": [\n    {"id": "mine", "name": "Mi';
  writeFileSync(settingsFile, truncated);
  launcher = await startHelper(home);
  port = launcher.port;

  const status = await backendStatus(port);
  assert.equal(status.localService.state, 'configIncomplete', JSON.stringify(status));
  assert.match(status.localService.detail, /^设置文件 .*settings\.json 无法读取，暂用默认设置：/);
  assert.match(status.localService.detail, /line 4 column/, 'the cause is named');

  const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'placeholder', maxRetries: 0 });
  await assert.rejects(client.responses.create({ model: 'gpt-5', input: 'hi' }), (e) => {
    assert.equal(e.status, 502);
    assert.match(e.message, /设置文件 .*settings\.json 无法读取，暂用默认设置：/);
    assert.doesNotMatch(e.message, /上游 Key 不能为空/);
    return true;
  });
  await assert.rejects(client.models.list(), (e) => {
    assert.equal(e.status, 502);
    assert.match(e.message, /无法读取/);
    return true;
  });

  assert.equal(readFileSync(settingsFile, 'utf8'), truncated, 'the user\'s file is left as it is');
  const log = readFileSync(path.join(dataDir, 'vandrel-vivaze.log'), 'utf8');
  const line = log.split('\n').find((l) => l.includes('settings.unreadable_defaults_used'));
  assert.ok(line, 'the fallback is logged');
  assert.match(line, /settings\.json/);
});

test('the Codex CLI\'s turns of one conversation reach one member of a per-conversation aggregate', async () => {
  const a = await startRelay({ answer: 'Answered by a' });
  const b = await startRelay({ answer: 'Answered by b' });
  try {
    const member = (id, url) => ({
      id, name: `Member ${id}`, upstreamBaseUrl: url, apiKey: `sk-${id}`, protocol: 'responses', relayMode: 'pureApi',
      configContents: `model_provider = "${id}"\n[model_providers.${id}]\nbase_url = "${url}"\n`, modelList: 'm1',
    });
    // The settings are read again as soon as the file changes (the helper of
    // the first case keeps serving).
    writeFileSync(settingsFile, JSON.stringify({
      relayProfilesEnabled: true,
      relayProfiles: [{ id: 'pool', name: 'Pool', relayMode: 'aggregate' }, member('a', a.url), member('b', b.url)],
      aggregateRelayProfiles: [{
        id: 'pool', name: 'Pool', strategy: 'conversationRoundRobin',
        members: [{ relayId: 'a', weight: 1 }, { relayId: 'b', weight: 1 }],
      }],
      activeRelayId: 'pool',
      activeSelection: { kind: 'relay', profileId: 'pool' },
    }, null, 2));
    await until('the settings read', async () => (await backendStatus(port))?.localService?.state === 'ready');
    writeFileSync(path.join(codexHome, 'config.toml'), [
      'model = "m1"',
      'model_provider = "vvhelper"',
      '[model_providers.vvhelper]',
      'name = "VV helper"',
      `base_url = "http://127.0.0.1:${port}/v1"`,
      'wire_api = "responses"',
      'env_key = "VV_CONVERSATION_E2E_KEY"',
      'request_max_retries = 0',
      'stream_max_retries = 0',
      '',
    ].join('\n'));
    // Both members list the model Codex asks for, as a user's members do:
    // the aggregate, not a model route to one member, decides who serves it.
    const posts = (m) => m.requests.filter((q) => q.method === 'POST' && q.path === '/v1/responses');
    for (const args of [['--skip-git-repo-check', 'Say hello.'], ['resume', '--skip-git-repo-check', '--last', 'Again.'],
      ['resume', '--skip-git-repo-check', '--last', 'Once more.']]) {
      const { code, out, err } = await runCodex(args);
      assert.equal(code, 0, `${args.join(' ')}\nstdout: ${out}\nstderr: ${err}`);
    }
    const [toA, toB] = [posts(a), posts(b)];
    assert.ok(toA.length + toB.length >= 3, JSON.stringify({ a: a.requests, b: b.requests }));
    const keys = new Set([...toA, ...toB].map((q) => q.promptCacheKey));
    assert.equal(keys.size, 1, `one conversation: ${[...keys]}`);
    assert.ok([...keys][0], 'the Codex CLI names its conversation in prompt_cache_key');
    assert.ok(toA.length === 0 || toB.length === 0, `one member serves the conversation: a ${toA.length}, b ${toB.length}`);
    const first = toA.length ? a : b;
    const other = first === a ? b : a;

    // A second conversation is the next member's, and stays there.
    for (const args of [['--skip-git-repo-check', 'Another topic.'], ['resume', '--skip-git-repo-check', '--last', 'More.']]) {
      const { code, out, err } = await runCodex(args);
      assert.equal(code, 0, `${args.join(' ')}\nstdout: ${out}\nstderr: ${err}`);
    }
    const second = posts(other);
    assert.ok(second.length >= 2, `the second conversation reaches the other member: ${JSON.stringify(second)}`);
    assert.equal(new Set(second.map((q) => q.promptCacheKey)).size, 1, 'one conversation on the other member');
    assert.ok(!second.some((q) => keys.has(q.promptCacheKey)), 'the first conversation never reached it');
    assert.equal(posts(first).length, toA.length + toB.length, 'the first member served only the first conversation');
  } finally {
    await a.close();
    await b.close();
  }
});
