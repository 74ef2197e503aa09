// The real Codex CLI through the shipped program (helper-only mode) on an
// active aggregate whose members list the model Codex asks for, as a user's
// members do: a failover aggregate serves the turn from the next member when
// the first answers 429 or cannot be reached, a per-request aggregate hands
// successive turns to its members in turn, and a model pinned to one member
// ("model@member") stays on that member. Codex itself never retries here
// (its retries are set to 0), so a turn succeeds only when the helper did.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { frames } from './fakes/relay-responses.mjs';
import { backendStatus, freePort, runCodex, startHelper, stopProgram, until, writeHelperCodexConfig } from './lib/program.mjs';

let home, codexHome, dataDir;

before(() => {
  home = mkdtempSync(path.join(tmpdir(), 'vv-aggregate-codex-'));
  codexHome = path.join(home, '.codex');
  dataDir = path.join(home, '.veroriroveruz');
  mkdirSync(codexHome, { recursive: true });
  mkdirSync(dataDir, { recursive: true });
});

after(() => rmSync(home, { recursive: true, force: true }));

// A member relay: every POST /v1/responses is counted in `log` (the shared
// order of arrival) and answered as `mode` says: 'ok' streams "Answered by
// {name}", 'limited' answers 429.
async function startMember(name, mode, log) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/responses') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":{"message":"no route"}}');
        return;
      }
      let doc = {};
      try { doc = JSON.parse(body) ?? {}; } catch { /* not JSON */ }
      log.push({ member: name, model: doc.model ?? null, promptCacheKey: doc.prompt_cache_key ?? null });
      if (mode === 'limited') {
        res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '0' });
        res.end('{"error":{"message":"rate limited","type":"rate_limit_error"}}');
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.end(frames(`Answered by ${name}`, doc.model ?? 'm1'));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, close: () => new Promise((r) => server.close(r)) };
}

// A loopback address that nothing listens on: a member that is down.
async function deadUrl() {
  return `http://127.0.0.1:${await freePort()}/v1`;
}

function member(id, url) {
  return {
    id, name: `Member ${id}`, upstreamBaseUrl: url, apiKey: `sk-${id}`, protocol: 'responses', relayMode: 'pureApi',
    configContents: `model_provider = "${id}"\n[model_providers.${id}]\nbase_url = "${url}"\n`, modelList: 'm1',
  };
}

function writeSettings(strategy, urls) {
  const ids = Object.keys(urls);
  writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
    relayProfilesEnabled: true,
    relayProfiles: [{ id: 'pool', name: 'Pool', relayMode: 'aggregate' }, ...ids.map((id) => member(id, urls[id]))],
    aggregateRelayProfiles: [{ id: 'pool', name: 'Pool', strategy, members: ids.map((relayId) => ({ relayId, weight: 1 })) }],
    activeRelayId: 'pool',
    activeSelection: { kind: 'relay', profileId: 'pool' },
  }, null, 2));
}

function codexToHelper(port, model) {
  writeHelperCodexConfig(codexHome, { port, model, envKey: 'VV_AGGREGATE_E2E_KEY' });
}

function codexTurn(prompt) {
  const env = { ...process.env, HOME: home, CODEX_HOME: codexHome, XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', VV_AGGREGATE_E2E_KEY: 'placeholder' };
  delete env.OPENAI_API_KEY;
  return runCodex(['--skip-git-repo-check', prompt], { env, cwd: home });
}

// Runs `turns` Codex turns for `model` against a fresh program serving the
// aggregate; gives each turn's outcome.
async function turnsThroughAggregate(strategy, urls, model, turns) {
  writeSettings(strategy, urls);
  const launcher = await startHelper(home);
  const port = launcher.port;
  try {
    await until('the helper', async () => (await backendStatus(port))?.localService?.state === 'ready');
    codexToHelper(port, model);
    const results = [];
    for (let i = 0; i < turns; i++) results.push(await codexTurn(`Turn ${i + 1}: say hello.`));
    return results;
  } finally {
    await stopProgram(launcher);
  }
}

const succeeded = (r) => `code ${r.code}\nstdout: ${r.out}\nstderr: ${r.err}`;

test('a failover aggregate serves the turn from the next member that lists the model', async () => {
  for (const first of ['limited', 'dead']) {
    const log = [];
    const b = await startMember('b', 'ok', log);
    const a = first === 'limited' ? await startMember('a', 'limited', log) : null;
    try {
      const [turn] = await turnsThroughAggregate('failover', { a: a ? a.url : await deadUrl(), b: b.url }, 'm1', 1);
      assert.equal(turn.code, 0, `${first}: ${succeeded(turn)}`);
      assert.match(turn.out, /Answered by b/, first);
      const toA = log.filter((q) => q.member === 'a').length;
      assert.equal(toA, first === 'limited' ? 1 : 0, `${first}: the first member is tried once: ${JSON.stringify(log)}`);
      assert.ok(log.some((q) => q.member === 'b' && q.model === 'm1'), JSON.stringify(log));
    } finally {
      await b.close();
      if (a) await a.close();
    }
  }
});

test('a per-request aggregate hands successive turns to its members in turn; a pinned model stays', async () => {
  const log = [];
  const a = await startMember('a', 'ok', log);
  const b = await startMember('b', 'ok', log);
  try {
    const turns = await turnsThroughAggregate('requestRoundRobin', { a: a.url, b: b.url }, 'm1', 4);
    for (const t of turns) assert.equal(t.code, 0, succeeded(t));
    const order = log.map((q) => q.member);
    for (let i = 1; i < order.length; i++) assert.notEqual(order[i], order[i - 1], `members take turns: ${order}`);
    assert.ok(order.length >= 4 && order[0] === 'a', `${order}`);

    log.length = 0;
    const pinned = await turnsThroughAggregate('requestRoundRobin', { a: a.url, b: b.url }, 'm1@b', 2);
    for (const t of pinned) assert.equal(t.code, 0, succeeded(t));
    assert.ok(log.length >= 2 && log.every((q) => q.member === 'b' && q.model === 'm1'), JSON.stringify(log));
  } finally {
    await a.close();
    await b.close();
  }
});
