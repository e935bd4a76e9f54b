'use strict';
// Every failure of the library is an OstrelError with its documented code,
// raised where the README says (the activation's codes are in activation.test.js).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');
const {
  startRelay,
  startSupervisedRelay,
  status,
  OstrelError,
  errorCodes,
  packet,
  activate,
} = require('../lib/index.js');
const { fakeBridgeFolder } = require('./support/fakes.js');

const frame = Buffer.alloc(packet.videoFrameBytes);

// Runs `body` on a streaming run of the fake bridge and returns what it
// returns once that run has ended, so that the next case may start one.
async function onRun(fake, env, body) {
  const relay = await startRelay({ relayPath: fake.bridge, env });
  try {
    return await body(relay);
  } finally {
    relay.kill('SIGKILL');
    await relay.ended;
  }
}

// Each case gets a fresh fake bridge folder and returns the promise that must reject.
const cases = [
  {
    name: 'a bridge named where there is none',
    code: errorCodes.notFound,
    run: (fake) => startRelay({ relayPath: path.join(fake.folder, 'missing') }),
    details: (error, fake) => assert.deepStrictEqual(error.searched, [path.join(fake.folder, 'missing')]),
  },
  {
    name: 'a bridge that is not executable',
    code: errorCodes.bridgeNotStarted,
    run: (fake) => {
      const file = path.join(fake.folder, 'plain');
      fs.writeFileSync(file, '', { mode: 0o644 });
      return startRelay({ relayPath: file });
    },
  },
  {
    name: 'a bridge that refuses to start',
    code: errorCodes.bridgeError,
    run: (fake) => startRelay({ relayPath: fake.bridge, env: { FAKE_BRIDGE_MODE: 'refuse' } }),
    details: (error) =>
      assert.strictEqual(error.bridgeMessage, 'Install and enable both Ostrel devices before starting'),
  },
  {
    name: "a bridge's error line during the run",
    code: errorCodes.bridgeError,
    run: (fake) => onRun(fake, { FAKE_BRIDGE_MODE: 'error' }, (relay) => relay.sendVideo(frame)),
    details: (error) => assert.strictEqual(error.bridgeMessage, 'Camera feed failed (-50)'),
  },
  {
    name: 'a bridge killed during the run',
    code: errorCodes.bridgeExited,
    run: (fake) =>
      onRun(fake, { FAKE_BRIDGE_MODE: 'stall' }, (relay) => {
        const pending = relay.sendVideo(frame);
        relay.kill('SIGKILL');
        return pending;
      }),
    details: (error) => assert.deepStrictEqual([error.exitCode, error.signal], [null, 'SIGKILL']),
  },
  {
    name: 'a line that acknowledges no packet',
    code: errorCodes.bridgeProtocol,
    run: (fake) => onRun(fake, { FAKE_BRIDGE_MODE: 'garbage' }, (relay) => relay.sendVideo(frame)),
    details: (error) => assert.strictEqual(error.line, 'not an acknowledgement'),
  },
  {
    name: 'a second run beside a live one',
    code: errorCodes.runActive,
    run: (fake) => onRun(fake, {}, () => startRelay({ relayPath: fake.bridge })),
  },
  {
    name: 'a send after close',
    code: errorCodes.runClosed,
    run: (fake) =>
      onRun(fake, {}, async (relay) => {
        const closed = relay.close();
        const late = relay.sendVideo(frame);
        await assert.rejects(late, { code: errorCodes.runClosed });
        await closed;
        return late;
      }),
  },
  {
    name: 'a frame of the wrong size',
    code: errorCodes.invalidFrame,
    run: (fake) => onRun(fake, {}, (relay) => relay.sendVideo(Buffer.alloc(16))),
  },
  {
    name: 'an odd number of samples',
    code: errorCodes.invalidAudio,
    run: (fake) => onRun(fake, {}, (relay) => relay.sendAudio(new Float32Array(3))),
  },
  {
    name: 'a status probe that gives no status',
    code: errorCodes.statusFailed,
    run: (fake) => status({ relayPath: fake.bridge, env: { FAKE_BRIDGE_MODE: 'garbage' } }),
  },
  {
    name: 'a supervised run whose restart fails too',
    code: errorCodes.supervisionGaveUp,
    run: async (fake) => {
      const supervised = await startSupervisedRelay({
        relayPath: fake.bridge,
        env: { FAKE_BRIDGE_RUNS: path.join(fake.folder, 'runs'), FAKE_BRIDGE_MODE: 'echo|refuse' },
        supervise: { maxRestarts: 1 },
      });
      const gaveUp = once(supervised, 'gaveUp');
      supervised.relay.child.kill('SIGKILL');
      await gaveUp;
      return supervised.sendVideo(frame);
    },
    details: (error) => {
      assert.deepStrictEqual([error.restarts, error.reason], [1, 'bridge-exited']);
      assert.strictEqual(error.cause.code, errorCodes.bridgeError);
    },
  },
  {
    name: 'an addon that does not load',
    code: errorCodes.addon,
    run: (fake) => {
      const file = path.join(fake.folder, 'broken.node');
      fs.writeFileSync(file, 'not a module');
      return activate({ addonPath: file });
    },
  },
];

for (const { name, code, run, details } of cases) {
  test(`${code}: ${name}`, async () => {
    const fake = fakeBridgeFolder();
    try {
      await assert.rejects(run(fake), (error) => {
        assert.ok(error instanceof OstrelError, `${error}`);
        assert.ok(error instanceof Error);
        assert.strictEqual(error.code, code, error.message);
        details?.(error, fake);
        return true;
      });
    } finally {
      fake.remove();
    }
  });
}

test('the codes are the documented ones, each once', () => {
  const documented = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  for (const code of Object.values(errorCodes)) assert.match(documented, new RegExp(`\`${code}\``), code);
  assert.strictEqual(new Set(Object.values(errorCodes)).size, Object.values(errorCodes).length);
});
