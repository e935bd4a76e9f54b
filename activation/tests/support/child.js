'use strict';
// Runs a piece of JavaScript in a fresh Node.js process that has loaded the
// addon, in a simulated world of its own, and collects what it reported.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const modulePath = process.env.OSTREL_ACTIVATION_MODULE;
const countingModulePath = process.env.OSTREL_ACTIVATION_COUNTING_MODULE;
if (!modulePath || !countingModulePath) {
  throw new Error(
    'OSTREL_ACTIVATION_MODULE and OSTREL_ACTIVATION_COUNTING_MODULE must name the built modules',
  );
}

// `body` sees `request`, `report(value)`, which writes one JSON line,
// `addonPath`, the module it loaded, and `openGate()`. The child is killed if
// it has not ended after `killAfterMs`. By default the child loads the test
// build, which fails the process at exit when a result message was never
// freed. With `gate`, the simulated system plays no event until the body
// calls `openGate()`.
function runChild({ world = {}, body, module = countingModulePath, gate = false, killAfterMs = 30000 }) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-activation-'));
  const worldFile = path.join(folder, 'world.json');
  const gatePath = path.join(folder, 'gate');
  fs.writeFileSync(worldFile, JSON.stringify(world));
  const source = `'use strict';
const addonPath = ${JSON.stringify(module)};
const { request } = require(addonPath);
const report = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
const openGate = () => require('node:fs').writeFileSync(${JSON.stringify(gatePath)}, '');
${body}`;
  const env = { ...process.env, OSTREL_PLATFORM_WORLD: worldFile, OSTREL_PLATFORM_MAIN_QUEUE: 'thread' };
  if (gate) env.OSTREL_PLATFORM_SYSTEM_EXTENSIONS_GATE = gatePath;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', source], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let killed = false;
    const killTimer = setTimeout(() => {
      killed = true;
      child.kill('SIGKILL');
    }, killAfterMs);
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(killTimer);
      fs.rmSync(folder, { recursive: true, force: true });
      const reports = stdout
        .split('\n')
        .filter((line) => line !== '')
        .map((line) => JSON.parse(line));
      resolve({ code, signal, killed, stderr, reports });
    });
  });
}

module.exports = { runChild, modulePath, countingModulePath };
