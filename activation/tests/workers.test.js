'use strict';
// A request made on a worker thread whose worker ends while the request is
// outstanding, in child processes with a kill timer. The system's late event
// is held at the gate until the worker has ended, so it always comes after
// Node has torn the worker's environment down.
const test = require('node:test');
const assert = require('node:assert');
const { runChild } = require('./support/child.js');

const endings = [
  { name: 'terminated by the main thread', worker: '', onRequested: 'worker.terminate();' },
  { name: 'ending itself with process.exit', worker: 'process.exit(0);', onRequested: '' },
];

for (const ending of endings) {
  test(`a worker ${ending.name} with its request outstanding: the next request is accepted, the late text reaches no one`, async () => {
    const run = await runChild({
      gate: true,
      world: { systemExtensions: { activations: [[{ failed: 'late' }], ['completed']] } },
      body: `
const { Worker } = require('node:worker_threads');
const worker = new Worker(\`
const { parentPort, workerData } = require('node:worker_threads');
require(workerData.addonPath).request('activate', (text) => parentPort.postMessage({ worker: text }));
parentPort.postMessage('requested');
${ending.worker}\`, { eval: true, workerData: { addonPath } });
worker.on('message', (message) => {
  if (message === 'requested') { ${ending.onRequested} } else report(message);
});
worker.on('exit', () => {
  report('worker ended');
  try {
    request('activate', (text) => report({ main: text }));
    report('accepted');
  } catch (error) {
    report({ refused: error.message });
  }
  openGate();
});`,
    });
    assert.strictEqual(run.killed, false, 'the child did not end on its own');
    assert.deepStrictEqual(run.reports, ['worker ended', 'accepted', { main: 'activated' }]);
    assert.strictEqual(run.stderr, '');
    assert.strictEqual(run.code, 0);
  });
}
