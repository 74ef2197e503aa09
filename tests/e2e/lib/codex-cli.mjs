// The real Codex CLI run non-interactively: `codex exec` with the given
// arguments, environment and folder; gives its exit code and output. A run
// that hangs is ended after four minutes (a guard, not a timing).
import { spawn } from 'node:child_process';
import path from 'node:path';

export const codexBin = path.join(process.env.VV_SOURCE_DIR ?? '.', 'tests', 'e2e', 'node_modules', '.bin', 'codex');

export function runCodexExec(args, { env, cwd }) {
  return new Promise((resolve) => {
    const e = { ...env };
    delete e.OPENAI_API_KEY;
    const child = spawn(codexBin, ['exec', ...args], { env: e, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 240000);
    child.on('exit', (code) => { clearTimeout(timer); resolve({ code, out, err }); });
  });
}
