'use strict';
// Bridge processes that must not outlive the host. On Linux each one is
// started through setpriv with a parent-death signal, so even a host killed
// outright takes it along; everywhere, the host's 'exit' ends the ones still
// running, and a bridge whose input closes ends its run by itself.
const { spawn } = require('node:child_process');
const fs = require('node:fs');

const live = new Set();
let exitHookInstalled = false;

function killLiveChildren() {
  for (const child of live) {
    try {
      child.kill('SIGTERM');
    } catch {
      // already gone
    }
  }
}

const setprivPath = ['/usr/bin/setpriv', '/bin/setpriv'].find((file) => {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
});

// Spawns `file` with `args` as a child that ends with this process. The
// parent-death signal is tied to the thread that spawns, which for Node is
// the JavaScript thread of the caller.
function spawnTied(file, args, options) {
  if (!exitHookInstalled) {
    process.on('exit', killLiveChildren);
    exitHookInstalled = true;
  }
  const child =
    process.platform === 'linux' && setprivPath
      ? spawn(setprivPath, ['--pdeathsig', 'TERM', '--', file, ...args], options)
      : spawn(file, args, options);
  live.add(child);
  child.on('exit', () => live.delete(child));
  child.on('error', () => live.delete(child));
  return child;
}

module.exports = { spawnTied, setprivPath };
