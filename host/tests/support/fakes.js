'use strict';
// Fake bridges as executables, and small waits on processes.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// A folder with an executable `bridge` that runs the fake bridge under this
// Node.js; removed with `remove()`.
function fakeBridgeFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-host-'));
  const bridge = path.join(folder, 'bridge');
  fs.writeFileSync(
    bridge,
    `#!/bin/sh\nexec ${JSON.stringify(process.execPath)} ${JSON.stringify(path.join(__dirname, 'fakeBridge.js'))} "$@"\n`,
    { mode: 0o755 },
  );
  return { folder, bridge, remove: () => fs.rmSync(folder, { recursive: true, force: true }) };
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null)
      resolve({ code: child.exitCode, signal: child.signalCode });
    else child.on('exit', (code, signal) => resolve({ code, signal }));
  });
}

function readJsonLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line));
}

module.exports = { fakeBridgeFolder, exited, readJsonLines };
