'use strict';
// The two settings of the simulated platform (Linux) that this library
// uses, in one place. Neither exists on a Mac, where the system itself
// knows the process's main bundle and the host's run loop serves the main
// dispatch queue.
//
// - OSTREL_PLATFORM_MAIN_QUEUE=thread: the simulated platform serves the
//   main dispatch queue from a thread of its own, as a Node.js main thread
//   never runs a run loop. Set in this process before the addon loads,
//   unless the host set it already.
// - OSTREL_PLATFORM_MAIN_BUNDLE=<path to an .app>: the main bundle of a
//   process that runs outside it (a host in Node.js), which the simulated
//   system-extension manager and the resolver read.
const simulated = process.platform !== 'darwin';

function prepareMainQueue(env = process.env) {
  if (simulated && env.OSTREL_PLATFORM_MAIN_QUEUE === undefined) env.OSTREL_PLATFORM_MAIN_QUEUE = 'thread';
}

// The main bundle the simulation names, or null.
function simulatedMainBundle(env = process.env) {
  return simulated && env.OSTREL_PLATFORM_MAIN_BUNDLE ? env.OSTREL_PLATFORM_MAIN_BUNDLE : null;
}

module.exports = { simulated, prepareMainQueue, simulatedMainBundle };
