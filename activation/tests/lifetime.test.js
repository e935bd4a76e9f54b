'use strict';
// Lifetime of the host process around a request, checked in child processes
// with a kill timer: the test build of the module also fails the child at
// exit if any result message was not freed.
const test = require('node:test');
const assert = require('node:assert');
const { runChild } = require('./support/child.js');

function assertEndedCleanly(run) {
  assert.strictEqual(run.killed, false, 'the child did not end on its own');
  assert.strictEqual(run.stderr, '');
  assert.strictEqual(run.code, 0);
}

test('request returns undefined at once and the callback runs later', async () => {
  const run = await runChild({
    world: { systemExtensions: { activations: [['completed']] } },
    body: `
let called = false;
const returned = request('activate', (text) => { called = true; report({ text }); });
report({ returned: returned === undefined ? 'undefined' : typeof returned, calledBeforeReturn: called });`,
  });
  assertEndedCleanly(run);
  assert.deepStrictEqual(run.reports, [
    { returned: 'undefined', calledBeforeReturn: false },
    { text: 'activated' },
  ]);
});

test('Node stays alive while only the request is outstanding and exits on its own after the finishing text', async () => {
  // Nothing else keeps the child's event loop alive during the 500 ms the
  // system takes after asking for approval.
  const run = await runChild({
    world: {
      systemExtensions: { activations: [['needsUserApproval', { delayMilliseconds: 500 }, 'completed']] },
    },
    body: `request('activate', (text) => report(text));`,
  });
  assertEndedCleanly(run);
  assert.deepStrictEqual(run.reports, ['approval-required', 'activated']);
});

test('an outstanding request that never ends keeps Node alive', async () => {
  // The unreferenced timer cannot keep the loop alive itself: it fires only
  // because the outstanding request does.
  const run = await runChild({
    world: { systemExtensions: { activations: [['needsUserApproval']] } },
    body: `
request('activate', (text) => {
  report(text);
  setTimeout(() => { report('still alive'); process.exit(0); }, 300).unref();
});`,
  });
  assertEndedCleanly(run);
  assert.deepStrictEqual(run.reports, ['approval-required', 'still alive']);
});

test('the callback is never called after the request ended', async () => {
  const run = await runChild({
    world: { systemExtensions: { activations: [['completed', 'needsUserApproval', 'failed', 'completed']] } },
    body: `request('activate', (text) => report(text));`,
  });
  assertEndedCleanly(run);
  assert.deepStrictEqual(run.reports, ['activated']);
});

test('every result message is freed across many texts and requests', async () => {
  const approvals = Array(20).fill('needsUserApproval');
  const run = await runChild({
    world: {
      systemExtensions: {
        activations: [
          [...approvals, 'completed'],
          [...approvals, 'willCompleteAfterReboot'],
        ],
        deactivations: [[...approvals, { failed: 'Not now' }]],
      },
    },
    body: `
const order = ['activate', 'activate', 'deactivate'];
let texts = 0;
const next = () => {
  const operation = order.shift();
  if (operation === undefined) return;
  request(operation, (text) => {
    texts += 1;
    if (text !== 'approval-required') { report({ operation, text, texts }); next(); }
  });
};
next();`,
  });
  assertEndedCleanly(run);
  assert.deepStrictEqual(run.reports, [
    { operation: 'activate', text: 'activated', texts: 21 },
    { operation: 'activate', text: 'restart-required', texts: 42 },
    { operation: 'deactivate', text: 'error:Not now', texts: 63 },
  ]);
});

test('the test build reports result messages that were never freed', async () => {
  // Leaving from inside the callback abandons the message being delivered and
  // the finishing text queued behind it: the exit check must catch both.
  const run = await runChild({
    world: { systemExtensions: { activations: [['needsUserApproval', 'completed']] } },
    body: `
request('activate', (text) => {
  report(text);
  const until = Date.now() + 300; // the finishing text is queued meanwhile
  while (Date.now() < until);
  process.exit(0);
});`,
  });
  assert.strictEqual(run.killed, false);
  assert.deepStrictEqual(run.reports, ['approval-required']);
  // Two unless the finishing text was not queued yet when the child left.
  assert.match(run.stderr, /^OstrelCameraActivation: [12] result messages not freed\n$/);
  assert.strictEqual(run.code, 70);
});
