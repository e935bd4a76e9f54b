'use strict';
// Activation through the real addon, in host processes that load the
// library without the main-queue setting: the library arranges it. Outcomes
// from a simulated system-extension manager, then approval on a machine.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Lines } = require('./support/lines.js');
const { exited } = require('./support/fakes.js');
const { Machine } = require('./support/machine.js');
const { built, missing } = require('./support/build.js');

const library = path.join(__dirname, '..', 'lib', 'index.js');

// A host process that runs each operation written to its input and reports
// events and outcomes as JSON lines.
function startHost(env) {
  const host = spawn(
    process.execPath,
    [
      '-e',
      `'use strict';
const ostrel = require(${JSON.stringify(library)});
const report = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
ostrel.activation.on('approval-required', (event) => report({ event: 'approval-required', ...event }));
require('node:readline').createInterface({ input: process.stdin }).on('line', (operation) => {
  ostrel[operation]({ addonPath: ${JSON.stringify(built.addon)} }).then(
    (outcome) => report({ operation, outcome, mainQueue: process.env.OSTREL_PLATFORM_MAIN_QUEUE }),
    (error) => report({ operation, error: error.message, code: error.code, activationCode: error.activationCode })
  );
});`,
    ],
    { env, stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const killTimer = setTimeout(() => host.kill('SIGKILL'), 60000);
  const lines = new Lines(host.stdout);
  return {
    ask: (operation) => host.stdin.write(operation + '\n'),
    next: () => lines.nextJson(),
    end: async () => {
      host.stdin.end();
      const ended = await exited(host);
      clearTimeout(killTimer);
      return ended;
    },
  };
}

const scenarios = [
  {
    name: 'approval is an event, then activated resolves',
    operation: 'activate',
    world: { activations: [['needsUserApproval', 'completed']] },
    reports: [
      { event: 'approval-required', operation: 'activate', identifier: 'com.ostrel.camera' },
      { operation: 'activate', outcome: 'activated', mainQueue: 'thread' },
    ],
  },
  {
    name: 'a second request while one is outstanding rejects as pending; the first goes on',
    operation: ['activate', 'activate'],
    world: { activations: [['needsUserApproval', { delayMilliseconds: 200 }, 'completed']] },
    reports: [
      {
        operation: 'activate',
        error: 'Camera approval is already pending',
        code: 'ERR_OSTREL_APPROVAL_PENDING',
      },
      { event: 'approval-required', operation: 'activate', identifier: 'com.ostrel.camera' },
      { operation: 'activate', outcome: 'activated', mainQueue: 'thread' },
    ],
  },
  {
    name: 'a completed deactivation resolves as deactivated',
    operation: 'deactivate',
    world: { deactivations: [['completed']] },
    reports: [{ operation: 'deactivate', outcome: 'deactivated', mainQueue: 'thread' }],
  },
  {
    name: 'restart-required resolves',
    operation: 'activate',
    world: { activations: [['willCompleteAfterReboot']] },
    reports: [{ operation: 'activate', outcome: 'restart-required', mainQueue: 'thread' }],
  },
  {
    name: 'an error text rejects with that text',
    operation: 'activate',
    world: { activations: [[{ failed: 'Extension blocked by system policy', code: 10 }]] },
    reports: [
      {
        operation: 'activate',
        error: 'error:Extension blocked by system policy',
        code: 'ERR_OSTREL_ACTIVATION_FAILED',
        activationCode: null,
      },
    ],
  },
  {
    name: 'a failure with only the generic description rejects with its code parsed out',
    operation: 'activate',
    world: { activations: [[{ failed: '', code: 4 }]] },
    reports: [
      {
        operation: 'activate',
        error: 'error:The operation couldn\u2019t be completed. (OSSystemExtensionErrorDomain error 4.)',
        code: 'ERR_OSTREL_ACTIVATION_FAILED',
        activationCode: 4,
      },
    ],
  },
];

for (const { name, operation, world, reports } of scenarios) {
  test(`activation: ${name}`, { skip: missing('addon') }, async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-host-world-'));
    const worldFile = path.join(folder, 'world.json');
    fs.writeFileSync(worldFile, JSON.stringify({ systemExtensions: world }));
    const env = { ...process.env, OSTREL_PLATFORM_WORLD: worldFile };
    delete env.OSTREL_PLATFORM_MAIN_QUEUE;
    const host = startHost(env);
    try {
      for (const each of [operation].flat()) host.ask(each);
      for (const expected of reports) assert.deepStrictEqual(await host.next(), expected);
    } finally {
      assert.deepStrictEqual(await host.end(), { code: 0, signal: null });
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });
}

test(
  'on a machine: approval given with the control command, then the camera is there; deactivation removes it',
  { skip: missing('service', 'control', 'app', 'anchor', 'addon', 'relay') },
  async () => {
    const machine = new Machine();
    let host = null;
    try {
      await machine.startService();
      host = startHost(machine.hostEnv());
      host.ask('deactivate');
      const refused = await host.next();
      assert.strictEqual(refused.operation, 'deactivate');
      assert.match(refused.error, /^error:/);
      host.ask('activate');
      assert.deepStrictEqual(await host.next(), {
        event: 'approval-required',
        operation: 'activate',
        identifier: 'com.ostrel.camera',
      });
      assert.match(machine.control('approve', 'com.ostrel.camera'), /approved com\.ostrel\.camera/);
      assert.deepStrictEqual(await host.next(), {
        operation: 'activate',
        outcome: 'activated',
        mainQueue: 'thread',
      });
      const { waitForDevices } = require('../lib/index.js');
      const env = { OSTREL_PLATFORM_ROOT: machine.root };
      // The extension publishes its device a moment after activation finishes.
      assert.deepStrictEqual(await waitForDevices({ relayPath: built.relay, env, want: { camera: true } }), {
        camera: true,
        microphone: false,
      });
      host.ask('deactivate');
      assert.deepStrictEqual(await host.next(), {
        operation: 'deactivate',
        outcome: 'deactivated',
        mainQueue: 'thread',
      });
      assert.deepStrictEqual(await waitForDevices({ relayPath: built.relay, env, want: { camera: false } }), {
        camera: false,
        microphone: false,
      });
    } finally {
      if (host) await host.end();
      await machine.stop();
    }
  },
);
