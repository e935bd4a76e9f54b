'use strict';
// Every outcome text and its order, each scenario in a child process with
// its own simulated system-extension manager.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, modulePath } = require('./support/child.js');

const generic = (code) =>
  `error:The operation couldn\u2019t be completed. (OSSystemExtensionErrorDomain error ${code}.)`;

const scenarios = [
  {
    name: 'approval, then activated',
    operation: 'activate',
    systemExtensions: { activations: [['needsUserApproval', { delayMilliseconds: 100 }, 'completed']] },
    texts: ['approval-required', 'activated'],
  },
  {
    name: 'approval asked several times',
    operation: 'activate',
    systemExtensions: {
      activations: [['needsUserApproval', 'needsUserApproval', 'needsUserApproval', 'completed']],
    },
    texts: ['approval-required', 'approval-required', 'approval-required', 'activated'],
  },
  {
    name: 'completes after a restart',
    operation: 'activate',
    systemExtensions: { activations: [['willCompleteAfterReboot']] },
    texts: ['restart-required'],
  },
  {
    name: 'failed with a description',
    operation: 'activate',
    systemExtensions: { activations: [[{ failed: 'Extension blocked by system policy', code: 10 }]] },
    texts: ['error:Extension blocked by system policy'],
  },
  {
    name: 'failed with the system\u2019s generic description',
    operation: 'activate',
    systemExtensions: { activations: [['failed']] },
    texts: [generic(1)],
  },
  {
    name: 'a replacement question answered with replace',
    operation: 'activate',
    systemExtensions: {
      activations: [[{ replacing: { existingVersion: '1.0', newVersion: '1.1' } }, 'completed']],
    },
    texts: ['activated'],
  },
  {
    name: 'a completed deactivation reports activated',
    operation: 'deactivate',
    systemExtensions: { activations: [[{ failed: 'not a deactivation' }]], deactivations: [['completed']] },
    texts: ['activated'],
  },
  {
    name: 'deactivate submits a deactivation request',
    operation: 'deactivate',
    systemExtensions: { deactivations: [[{ failed: 'Deactivation refused' }]] },
    texts: ['error:Deactivation refused'],
  },
  {
    name: 'the request names the camera extension',
    operation: 'activate',
    systemExtensions: { bundledExtensions: ['com.example.camera'] },
    texts: [generic(4)],
  },
  {
    name: 'the shipped module (without the message count)',
    operation: 'activate',
    systemExtensions: { activations: [['needsUserApproval', 'completed']] },
    texts: ['approval-required', 'activated'],
    module: modulePath,
  },
];

for (const scenario of scenarios) {
  test(scenario.name, async () => {
    const run = await runChild({
      world: { systemExtensions: scenario.systemExtensions },
      module: scenario.module,
      body: `request(${JSON.stringify(scenario.operation)}, (text) => report(text));`,
    });
    assert.strictEqual(run.killed, false, 'the child did not end on its own');
    assert.deepStrictEqual(run.reports, scenario.texts);
    assert.strictEqual(run.stderr, '');
    assert.strictEqual(run.code, 0);
  });
}

test('one request at a time: refused while outstanding, also after approval-required; accepted after the end', async () => {
  const run = await runChild({
    world: {
      systemExtensions: {
        // The system waits 1.5 s after asking for approval: time for the
        // callback to try again while the request is still outstanding.
        activations: [['needsUserApproval', { delayMilliseconds: 1500 }, 'completed'], ['completed']],
      },
    },
    body: `
const attempt = (operation) => {
  try {
    request(operation, (text) => report({ second: text }));
    return 'accepted';
  } catch (error) {
    return error.constructor.name + ': ' + error.message;
  }
};
request('activate', (text) => {
  report({ text });
  if (text === 'approval-required') {
    report({ duringApproval: attempt('activate'), invalidWhilePending: attempt('Activate') });
  } else {
    report({ afterFinish: attempt('deactivate') });
  }
});
report({ immediately: attempt('activate') });`,
  });
  assert.strictEqual(run.killed, false);
  assert.deepStrictEqual(run.reports, [
    { immediately: 'Error: Camera approval is already pending' },
    { text: 'approval-required' },
    {
      duringApproval: 'Error: Camera approval is already pending',
      invalidWhilePending: 'TypeError: Invalid camera operation',
    },
    { text: 'activated' },
    { afterFinish: 'accepted' },
    { second: 'activated' },
  ]);
  assert.strictEqual(run.stderr, '');
  assert.strictEqual(run.code, 0);
});
