'use strict';
// The settings of the simulated platform (Linux) that this library uses,
// in one place: exactly those platform/README.md lists for hosts of the
// simulated machine ("Settings for hosts of the simulated machine"). None
// exists on a Mac, where the system itself knows the process's main bundle
// and the host's run loop serves the main dispatch queue.
//
// - OSTREL_PLATFORM_MAIN_QUEUE=thread: the simulated platform serves the
//   main dispatch queue from a thread of its own, as a Node.js main thread
//   never runs a run loop. Set in this process before the addon loads,
//   unless the host set it already.
// - OSTREL_PLATFORM_MAIN_BUNDLE=<path to an .app>: the main bundle of a
//   process that runs outside it (a host in Node.js), which the simulated
//   system-extension manager and the resolver read.
// - OSTREL_PLATFORM_ROOT=<folder>: the simulated machine the bridge belongs
//   to. Without it (and without a test's OSTREL_PLATFORM_WORLD) the bridge
//   is in no machine and reports no device; it says nothing itself, as its
//   standard error must stay empty, so this library warns, once a process.
const simulated = process.platform !== 'darwin';

function prepareMainQueue(env = process.env) {
  if (simulated && env.OSTREL_PLATFORM_MAIN_QUEUE === undefined) env.OSTREL_PLATFORM_MAIN_QUEUE = 'thread';
}

// The main bundle the simulation names, or null.
function simulatedMainBundle(env = process.env) {
  return simulated && env.OSTREL_PLATFORM_MAIN_BUNDLE ? env.OSTREL_PLATFORM_MAIN_BUNDLE : null;
}

let warnedOutsideMachine = false;

// Warns (process.emitWarning) when the bridge would start in `env` outside
// any simulated machine.
function warnOutsideMachine(env = process.env) {
  if (!simulated || warnedOutsideMachine || env.OSTREL_PLATFORM_ROOT || env.OSTREL_PLATFORM_WORLD) return;
  warnedOutsideMachine = true;
  process.emitWarning(
    'OSTREL_PLATFORM_ROOT is not set, so the bridge runs in no simulated machine and reports no devices: ' +
      'start one with scripts/run --keep-running and set OSTREL_PLATFORM_ROOT to the root it prints',
    { type: 'OstrelWarning', code: 'OSTREL_NO_MACHINE' },
  );
}

module.exports = { simulated, prepareMainQueue, simulatedMainBundle, warnOutsideMachine };
