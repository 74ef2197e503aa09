// A full launch of the shipped program (against the Codex app stand-in) with
// an aggregate active and a helper port asked for on the command line: the
// Codex home's config.toml points Codex at the helper on that port, as it
// does for a single relay the helper serves, and the real Codex CLI, run on
// that Codex home, reaches the aggregate's member through it.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { fullModeSandbox, launched, logText, relaySettings, startLauncher } from './lib/full-mode.mjs';
import { startRelay } from './fakes/relay-responses.mjs';
import { backendStatus, freePort, runCodex } from './lib/program.mjs';

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

test('an active aggregate\'s Codex config follows the helper port asked for on the command line', async () => {
  const relay = await startRelay({ answer: 'Answered by the member' });
  cleanups.push(relay.close);
  const member = {
    id: 'a', name: 'Member a', relayMode: 'pureApi', protocol: 'responses', upstreamBaseUrl: relay.url,
    apiKey: 'sk-member-a', modelList: 'm1',
    configContents: `model_provider = "a"\n[model_providers.a]\nbase_url = "${relay.url}"\n`,
  };
  // A second member that lists the model too; failover keeps the turn on a.
  const second = {
    ...member, id: 'b', name: 'Member b', apiKey: 'sk-member-b',
    configContents: `model_provider = "b"\n[model_providers.b]\nbase_url = "${relay.url}"\n`,
  };
  const aggregate = (app) => ({
    ...relaySettings(app),
    relayProfiles: [{ id: 'pool', name: 'Pool', relayMode: 'aggregate' }, second, member],
    aggregateRelayProfiles: [{
      id: 'pool', name: 'Pool', strategy: 'failover', members: [{ relayId: 'a', weight: 1 }, { relayId: 'b', weight: 1 }],
    }],
    activeRelayId: 'pool',
    activeSelection: { kind: 'relay', profileId: 'pool' },
  });
  const s = await fullModeSandbox('vv-aggregate-helper-port-', aggregate, cleanups);
  fs.rmSync(path.join(s.data, 'codex-instance.json'));  // the command line's ports, not an instance's
  s.env.TARNWICK_GUARD_PORT = String(await freePort());
  const run = startLauncher(s, cleanups, ['--debug-port', String(s.debugPort), '--helper-port', String(s.helperPort)]);
  const status = await launched(s, run);
  assert.equal(status.status, 'running', JSON.stringify(status) + logText(s));
  assert.ok(await backendStatus(s.helperPort), 'the helper answers on the port asked for');
  const codexHome = path.join(s.home, '.codex');
  const config = fs.readFileSync(path.join(codexHome, 'config.toml'), 'utf8');
  assert.ok(config.includes(`base_url = "http://127.0.0.1:${s.helperPort}/v1"`), config);
  assert.ok(!config.includes('127.0.0.1:57321'), config);
  // The catalogue Codex reads offers the aggregate's m1 once, unpinned, and
  // m1 pinned to each member, in the aggregate's order.
  const named = config.match(/^model_catalog_json = "(.+)"$/m);
  assert.ok(named, config);
  const catalogue = JSON.parse(fs.readFileSync(path.join(codexHome, named[1]), 'utf8'));
  const slugs = catalogue.models.map((m) => m.slug);
  assert.deepEqual(slugs.filter((slug) => slug.startsWith('m1')), ['m1', 'm1@a', 'm1@b'], JSON.stringify(slugs));
  assert.equal(catalogue.models.find((m) => m.slug === 'm1').display_name, 'Pool / m1', JSON.stringify(catalogue.models));

  const env = { ...s.env, CODEX_HOME: codexHome };
  delete env.OPENAI_API_KEY;
  const turn = await runCodex(['--skip-git-repo-check', 'Say hello.'], { env, cwd: s.home });
  assert.equal(turn.code, 0, `stdout: ${turn.out}\nstderr: ${turn.err}`);
  assert.match(turn.out, /Answered by the member/);
  const posts = relay.requests.filter((q) => q.method === 'POST' && q.path === '/v1/responses');
  assert.ok(posts.length >= 1 && posts.every((q) => q.authorization === 'Bearer sk-member-a'), JSON.stringify(posts));

  run.child.kill('SIGTERM');
  assert.equal((await run.exited).code, 0, run.stderr());
});
