// The Claude setup the manager program leaves in a home folder: its Claude
// settings, Claude desktop's configuration for an external gateway with the
// gateway entry pointing at the helper, and the runtime record that names the
// relay the helper stands in for.
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const DESKTOP_ENTRY_ID = '6f1c3b52-9a7e-4d21-8c0b-3e5f7a9d2b14';

export function routedId(name, window = 0) {
  const digest = createHash('sha256').update(name, 'utf8').digest();
  const id = 'claude-vsw-' + [...digest].map((b) => String(b).padStart(3, '0')).join('');
  return window >= 1000000 ? `${id}[1m]` : id;
}

export function expectedEntry(config, key) {
  const models = [...config.models].sort((a, b) => (a.id === config.model ? 0 : 1) - (b.id === config.model ? 0 : 1));
  const e = {
    inferenceProvider: 'gateway',
    inferenceCredentialKind: 'static',
    inferenceGatewayBaseUrl: config.baseUrl,
    inferenceGatewayApiKey: key,
    inferenceGatewayAuthScheme: 'bearer',
    deploymentDisplayName: 'VerorirOveruz',
    inferenceModels: models.map((m) => {
      const x = { name: m.id };
      if (m.displayName) x.labelOverride = m.displayName;
      if ((m.contextWindow ?? 0) >= 1000000) x.supports1m = true;
      for (const [tier, id] of [['opus', config.opusModel], ['sonnet', config.sonnetModel], ['haiku', config.haikuModel]]) {
        if (id === m.id) { x.anthropicFamilyTier = tier; x.isFamilyDefault = true; }
      }
      return x;
    }),
    toolSearchEnabled: config.toolSearch ?? false,
    isClaudeCodeForDesktopEnabled: true,
  };
  if (config.effort) e.defaultModelEffort = config.effort;
  return e;
}

// Writes the setup; returns the paths and a `write` to change it later.
export function writeClaudeSetup(home, { relayUrl, relayKey, helperUrl, models, model, desktopRuntime = true }) {
  const managerDir = path.join(home, '.veroriroveruz', 'claude');
  const desktopDir = path.join(home, 'AppData', 'Local', 'Claude-3p');
  mkdirSync(path.join(desktopDir, 'configLibrary'), { recursive: true });
  mkdirSync(managerDir, { recursive: true });
  const setup = { managerDir, desktopDir };
  setup.write = ({ key = relayKey, url = relayUrl, list = models } = {}) => {
    const config = { mode: 'gateway', enhanceDesktop: true, baseUrl: url, model, models: list, sonnetModel: model };
    const upstream = expectedEntry(config, key);
    const native = { ...upstream, inferenceGatewayBaseUrl: helperUrl, inferenceGatewayApiKey: 'helper-placeholder-key' };
    writeFileSync(path.join(managerDir, 'settings.json'), JSON.stringify({ desktopConfig: config, desktopRuntime }, null, 2));
    writeFileSync(path.join(desktopDir, 'claude_desktop_config.json'), JSON.stringify({ deploymentMode: '3p' }));
    writeFileSync(path.join(desktopDir, 'configLibrary', '_meta.json'), JSON.stringify({ appliedId: DESKTOP_ENTRY_ID }));
    writeFileSync(path.join(desktopDir, 'configLibrary', `${DESKTOP_ENTRY_ID}.json`), JSON.stringify(native, null, 2));
    writeFileSync(path.join(managerDir, 'runtime-connection.json'), JSON.stringify({ version: 1, native, upstream }, null, 2));
  };
  setup.write();
  return setup;
}
