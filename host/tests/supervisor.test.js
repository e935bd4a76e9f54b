'use strict';
// Supervised runs against fake bridges: each trigger of a restart, the
// backoff and giving up, sends between runs, and supervision turned off.
// The supervisor's clock is the test's: time moves only when a test moves
// it, and restart delays are recorded and run at once (or held).
const test = require('node:test');
const assert = require('node:assert');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const {
  startSupervisedRelay,
  createSupervisedRelay,
  supervisionDefaults,
  errorCodes,
  packet,
} = require('../lib/index.js');
const { fakeBridgeFolder, readJsonLines } = require('./support/fakes.js');

const frame = Buffer.alloc(packet.videoFrameBytes, 7);
const block = new Float32Array(2 * 1600);

// Restart delays go into `delays`; with `hold` their callbacks wait for
// release(), otherwise they run on the next turn, the clock moved on by the delay.
class FakeClock {
  constructor({ hold = false } = {}) {
    this.time = 0;
    this.hold = hold;
    this.delays = [];
    this.pending = new Map();
    this.nextId = 1;
  }
  now() {
    return this.time;
  }
  setTimeout(callback, ms) {
    const id = this.nextId++;
    this.delays.push(ms);
    this.pending.set(id, () => {
      this.time += ms;
      callback();
    });
    if (!this.hold) setImmediate(() => this.fire(id));
    return id;
  }
  clearTimeout(id) {
    this.pending.delete(id);
  }
  fire(id) {
    const callback = this.pending.get(id);
    if (!callback) return;
    this.pending.delete(id);
    callback();
  }
  release() {
    for (const id of [...this.pending.keys()]) this.fire(id);
  }
}

// A supervised run of the fake bridge: `env` may give one value per run
// (split by |). `body` gets the handle, the clock and the fake's files.
async function withSupervised({ env = {}, supervise, clock = new FakeClock() }, body) {
  const fake = fakeBridgeFolder();
  const files = {
    runs: path.join(fake.folder, 'runs'),
    log: path.join(fake.folder, 'packets.jsonl'),
    status: path.join(fake.folder, 'status'),
  };
  fs.writeFileSync(files.status, '{"camera":true,"microphone":true}\n');
  const supervised = await startSupervisedRelay({
    relayPath: fake.bridge,
    env: {
      FAKE_BRIDGE_RUNS: files.runs,
      FAKE_BRIDGE_LOG: files.log,
      FAKE_BRIDGE_STATUS_FILE: files.status,
      ...env,
    },
    supervise,
    clock,
    // The supervision's own behaviour, without the lead keeping and the video hold.
    audioLead: false,
    syncOffsetMs: false,
  });
  const killTimer = setTimeout(() => supervised.kill('SIGKILL'), 30000);
  try {
    await body(supervised, clock, {
      ...files,
      runsStarted: () => fs.readFileSync(files.runs, 'utf8').length,
      statusProbes: () => readJsonLines(files.log).filter((line) => line.status).length,
    });
  } finally {
    await supervised.kill('SIGKILL');
    clearTimeout(killTimer);
    fake.remove();
  }
}

// Every 'restarting' event until 'gaveUp' or until `count` of them.
function collectRestarts(supervised) {
  const seen = [];
  supervised.on('restarting', (event) => seen.push(event));
  return seen;
}

test('a bridge that ends is restarted at once, and the sends after it are accepted again', async () => {
  const cases = [
    {
      name: 'killed',
      env: {},
      end: (supervised) => supervised.relay.child.kill('SIGKILL'),
      check: (error) =>
        assert.deepStrictEqual([error.code, error.signal], [errorCodes.bridgeExited, 'SIGKILL']),
    },
    {
      name: 'its error line',
      env: { FAKE_BRIDGE_MODE: 'error|echo', FAKE_BRIDGE_ERROR_AFTER: '1' },
      end: (supervised) => supervised.sendVideo(frame),
      check: (error) => assert.strictEqual(error.bridgeMessage, 'Camera feed failed (-50)'),
    },
  ];
  for (const { name, env, end, check } of cases) {
    await withSupervised({ env }, async (supervised, clock, files) => {
      assert.deepStrictEqual(await supervised.sendVideo(frame), { kind: 'video', accepted: true }, name);
      const firstPid = supervised.pid;
      const restarting = once(supervised, 'restarting');
      const restarted = once(supervised, 'restarted');
      const ending = end(supervised);
      const [{ reason, attempt, delayMs, error }] = await restarting;
      assert.deepStrictEqual([reason, attempt, delayMs], ['bridge-exited', 1, 0], name);
      check(error);
      // The send that met the end is dropped, not thrown at the host.
      if (ending instanceof Promise) assert.deepStrictEqual(await ending, { kind: 'video', accepted: false });
      const [{ pid }] = await restarted;
      assert.notStrictEqual(pid, firstPid, name);
      assert.deepStrictEqual(await supervised.sendVideo(frame), { kind: 'video', accepted: true }, name);
      assert.strictEqual(files.runsStarted(), 2, name);
      assert.strictEqual(supervised.restarts, 1, name);
    });
  }
});

test('video refused for a second restarts the run once the camera is present again, asking only as often as needed', async () => {
  // The second run's frames are refused from the start, its audio accepted:
  // it never carried the program, so its end is a second failure in a row.
  const env = { FAKE_BRIDGE_ACCEPT_VIDEO: 'tf*|f|t' };
  const stepMs = 10;
  await withSupervised({ env }, async (supervised, clock, files) => {
    fs.writeFileSync(files.status, '{"camera":false,"microphone":true}\n');
    const restarts = collectRestarts(supervised);
    const statuses = [];
    supervised.on('status', (report) => statuses.push(report));
    let acks = 0;
    supervised.on('ack', () => ++acks);
    // A frame and a block every 10 ms of the clock, until a frame falls
    // between runs (it gets no acknowledgement) or `enough()`.
    const stream = async (enough) => {
      for (let n = 0, before = -1; acks !== before && !enough() && n < 5000; ++n) {
        clock.time += stepMs;
        before = acks;
        assert.strictEqual((await supervised.sendVideo(frame)).accepted, false);
        await supervised.sendAudio(block);
      }
    };
    assert.strictEqual((await supervised.sendVideo(frame)).accepted, true);
    // Refused while the camera is away: no restart, and probes only from the
    // refusal 1,000 ms after the first on, at most one a second.
    await stream(() => statuses.length === 2);
    assert.deepStrictEqual(statuses, [
      { camera: false, microphone: true },
      { camera: false, microphone: true },
    ]);
    assert.deepStrictEqual(restarts, []);
    const firstProbeAt = stepMs + 1000;
    const probes = files.statusProbes();
    assert.ok(
      probes <= Math.floor((clock.time - firstProbeAt) / 1000) + 1,
      `${probes} probes by ${clock.time} ms`,
    );

    // Back: the run is ended after a probe finds the camera.
    fs.writeFileSync(files.status, '{"camera":true,"microphone":true}\n');
    let restarted = once(supervised, 'restarted');
    await stream(() => false);
    await restarted;
    assert.deepStrictEqual(statuses.at(-1), { camera: true, microphone: true });
    restarted = once(supervised, 'restarted');
    await stream(() => false);
    await restarted;
    assert.deepStrictEqual(
      restarts.map(({ reason, attempt, delayMs, error }) => [reason, attempt, delayMs, error]),
      [
        ['camera-restarted', 1, 0, null],
        ['camera-restarted', 2, 100, null],
      ],
    );
    assert.deepStrictEqual(await supervised.sendVideo(frame), { kind: 'video', accepted: true });
  });
});

test('audio refused for a second restarts the run, judged on the count of acknowledgements and the clock', async () => {
  // Blocks `stepMs` apart on the clock, the first accepted: the run ends at
  // the refusal that makes both a second since the first and three refusals.
  const cases = [
    { stepMs: 100, acknowledged: 12 },
    { stepMs: 1000, acknowledged: 4 }, // two refusals a second apart are not yet enough
  ];
  for (const { stepMs, acknowledged } of cases) {
    const env = { FAKE_BRIDGE_ACCEPT_AUDIO: 'tf*|t' };
    await withSupervised({ env }, async (supervised, clock) => {
      const acks = [];
      supervised.on('ack', (ack) => acks.push(ack));
      const restarting = once(supervised, 'restarting');
      const results = [];
      for (let n = 0; n <= acknowledged; ++n) {
        results.push((await supervised.sendAudio(block)).accepted);
        clock.time += stepMs;
      }
      const [{ reason, attempt, delayMs }] = await restarting;
      assert.deepStrictEqual([reason, attempt, delayMs], ['microphone-lost', 1, 0]);
      // The last send fell between runs: it has no acknowledgement.
      const refusals = Array.from({ length: acknowledged - 1 }, () => ['audio', false, 0]);
      assert.deepStrictEqual(
        acks.map(({ kind, accepted, run }) => [kind, accepted, run]),
        [['audio', true, 0], ...refusals],
        `${stepMs} ms apart`,
      );
      assert.deepStrictEqual(results, [true, ...Array(acknowledged).fill(false)]);
      await once(supervised, 'restarted');
      assert.strictEqual((await supervised.sendAudio(block)).accepted, true);
    });
  }
});

test('sends settle in order across a restart: one made between runs waits for those of the run that ended', async () => {
  // The block that ends the run is packet 11; packet 12 (a frame) is never
  // acknowledged, so it settles only once that run has exited.
  const env = { FAKE_BRIDGE_ACCEPT_AUDIO: 'tf*|t', FAKE_BRIDGE_SILENT_AFTER: '12|1000' };
  await withSupervised({ env }, async (supervised, clock) => {
    for (let n = 0; n < 11; ++n) {
      await supervised.sendAudio(block);
      clock.time += 100;
    }
    const settled = [];
    const last = supervised.sendAudio(block).then(() => settled.push('ending block'));
    const frameAfter = supervised.sendVideo(frame).then(() => settled.push('frame after it'));
    await last;
    const between = supervised.sendVideo(frame).then(() => settled.push('frame between runs'));
    await Promise.all([frameAfter, between]);
    assert.deepStrictEqual(settled, ['ending block', 'frame after it', 'frame between runs']);
  });
});

test('restarts back off, first at once then doubling to the maximum, and give up after the last allowed one', async () => {
  const cases = [
    { supervise: true, delays: [0, 100, 200, 400, 800, 1600, 3200, 5000] },
    { supervise: { initialDelayMs: 10, maxDelayMs: 30, maxRestarts: 4 }, delays: [0, 10, 20, 30] },
  ];
  assert.strictEqual(supervisionDefaults.maxRestarts, cases[0].delays.length);
  for (const { supervise, delays } of cases) {
    // Every run after the first refuses to start, as with the devices gone.
    const env = { FAKE_BRIDGE_MODE: 'echo|refuse' };
    await withSupervised({ env, supervise }, async (supervised, clock, files) => {
      const restarts = collectRestarts(supervised);
      const errors = [];
      supervised.on('error', (error) => errors.push(error));
      const gaveUp = once(supervised, 'gaveUp');
      assert.strictEqual((await supervised.sendVideo(frame)).accepted, true);
      supervised.relay.child.kill('SIGKILL');
      const [failure] = await gaveUp;
      assert.deepStrictEqual(
        restarts.map(({ attempt, delayMs }) => [attempt, delayMs]),
        delays.map((delay, i) => [i + 1, delay]),
      );
      assert.deepStrictEqual(
        restarts.map(({ reason, error }) => [reason, error.code]),
        [
          ['bridge-exited', errorCodes.bridgeExited],
          ...delays.slice(1).map(() => ['bridge-exited', errorCodes.bridgeError]),
        ],
      );
      assert.strictEqual(failure.code, errorCodes.supervisionGaveUp);
      assert.strictEqual(failure.restarts, delays.length);
      assert.strictEqual(
        failure.cause.bridgeMessage,
        'Install and enable both Ostrel devices before starting',
      );
      assert.match(failure.message, /after \d+ restarts in a row: Install and enable both Ostrel devices/);
      assert.deepStrictEqual(errors, [failure]);
      const end = await supervised.ended;
      assert.deepStrictEqual([end.code, end.error], [1, failure.message]);
      assert.strictEqual(supervised.failure, failure);
      await assert.rejects(supervised.sendVideo(frame), failure);
      assert.strictEqual(files.runsStarted(), delays.length + 1);
    });
  }
});

test('a restart resets the count once it is ready and has packets accepted, not before', async () => {
  const env = { FAKE_BRIDGE_MODE: 'echo|refuse|echo' };
  await withSupervised({ env }, async (supervised) => {
    const restarts = collectRestarts(supervised);
    const killOnce = async (send) => {
      const restarted = once(supervised, 'restarted');
      if (send) assert.strictEqual((await supervised.sendVideo(frame)).accepted, true);
      supervised.relay.child.kill('SIGKILL');
      await restarted;
    };
    await killOnce(true); // 1 at once; the refused run: 2 after 100 ms
    await killOnce(false); // ready, nothing accepted: 3 after 200 ms
    await killOnce(true); // accepted: the next is a first again
    assert.deepStrictEqual(
      restarts.map(({ attempt, delayMs }) => [attempt, delayMs]),
      [
        [1, 0],
        [2, 100],
        [3, 200],
        [1, 0],
      ],
    );
  });
});

test('between runs sends resolve as not accepted, in order, nothing is written, and bad ones still reject', async () => {
  await withSupervised({ clock: new FakeClock({ hold: true }) }, async (supervised, clock, files) => {
    const packetsRead = () => readJsonLines(files.log).filter((line) => line.kind).length;
    assert.strictEqual((await supervised.sendVideo(frame)).accepted, true);
    const restarting = once(supervised, 'restarting');
    supervised.relay.child.kill('SIGKILL');
    await restarting;
    assert.strictEqual(supervised.relay, null);
    const settled = [];
    const sends = [
      supervised.sendVideo(frame).then((result) => settled.push(['video', result])),
      supervised.sendAudio(new Float32Array(2 * 5000)).then((result) => settled.push(['audio', result])),
      supervised.sendVideo(frame).then((result) => settled.push(['video', result])),
    ];
    await assert.rejects(supervised.sendVideo(Buffer.alloc(16)), { code: errorCodes.invalidFrame });
    await assert.rejects(supervised.sendAudio(new Float32Array(3)), { code: errorCodes.invalidAudio });
    await Promise.all(sends);
    assert.deepStrictEqual(settled, [
      ['video', { kind: 'video', accepted: false }],
      ['audio', { kind: 'audio', accepted: false, blocks: [false, false] }],
      ['video', { kind: 'video', accepted: false }],
    ]);
    assert.strictEqual(packetsRead(), 1);
    const restarted = once(supervised, 'restarted');
    clock.release();
    await restarted;
    assert.deepStrictEqual(await supervised.sendVideo(frame), { kind: 'video', accepted: true });
  });
});

test('close while a restart waits ends the handle, and no run starts after it', async () => {
  await withSupervised({ clock: new FakeClock({ hold: true }) }, async (supervised, clock, files) => {
    const restarting = once(supervised, 'restarting');
    supervised.relay.child.kill('SIGKILL');
    await restarting;
    const end = await supervised.close();
    assert.deepStrictEqual([end.code, end.signal], [null, 'SIGKILL']);
    assert.strictEqual(clock.pending.size, 0); // the restart was called off
    clock.release();
    assert.strictEqual(files.runsStarted(), 1);
    await assert.rejects(supervised.sendVideo(frame), { code: errorCodes.runClosed });
  });
});

test('a send refused behind one still pending rejects in its turn, with no unhandled rejection', async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    await withSupervised({ env: { FAKE_BRIDGE_SILENT_AFTER: '0' } }, async (supervised) => {
      const pending = supervised.sendVideo(frame); // never acknowledged: rejects once the run has ended
      const closed = supervised.close({ drain: false });
      const late = supervised.sendVideo(frame);
      const order = [];
      pending.catch(() => order.push('pending'));
      late.catch((error) => order.push(error.code));
      await closed;
      await assert.rejects(late, { code: errorCodes.runClosed });
      assert.deepStrictEqual(order, ['pending', errorCodes.runClosed]);
    });
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepStrictEqual(unhandled, []);
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
});

test('off when asked: refusals and an ended bridge end the handle as a single run does', async () => {
  const env = { FAKE_BRIDGE_ACCEPT: 'f' };
  await withSupervised({ env, supervise: false }, async (supervised, clock, files) => {
    const restarts = collectRestarts(supervised);
    for (let n = 0; n < 30; ++n) {
      clock.time += 100;
      assert.strictEqual((await supervised.sendAudio(block)).accepted, false);
      assert.strictEqual((await supervised.sendVideo(frame)).accepted, false);
    }
    assert.strictEqual(files.statusProbes(), 0);
    const pending = supervised.sendVideo(frame);
    supervised.relay.child.kill('SIGKILL');
    await assert.rejects(pending, { code: errorCodes.bridgeExited, signal: 'SIGKILL' });
    const end = await supervised.ended;
    assert.strictEqual(end.signal, 'SIGKILL');
    await assert.rejects(supervised.sendVideo(frame), { code: errorCodes.bridgeExited });
    assert.deepStrictEqual(restarts, []);
    assert.strictEqual(files.runsStarted(), 1);
  });
});

test('a first start that fails rejects at once and is not retried; one supervised run at a time', async () => {
  const fake = fakeBridgeFolder();
  const runs = path.join(fake.folder, 'runs');
  try {
    await assert.rejects(
      startSupervisedRelay({
        relayPath: fake.bridge,
        env: { FAKE_BRIDGE_RUNS: runs, FAKE_BRIDGE_MODE: 'refuse' },
        clock: new FakeClock(),
      }),
      { code: errorCodes.bridgeError },
    );
    assert.strictEqual(fs.readFileSync(runs, 'utf8').length, 1);
    const supervised = createSupervisedRelay({ relayPath: fake.bridge });
    assert.throws(() => createSupervisedRelay({ relayPath: fake.bridge }), { code: errorCodes.runActive });
    await supervised.ready;
    assert.deepStrictEqual(await supervised.close(), { code: 0, signal: null, error: null });
  } finally {
    fake.remove();
  }
});
