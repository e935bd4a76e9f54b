'use strict';
// The streaming run against fake bridges that speak the bridge's protocol.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { startRelay, createRelay, status, packet, defaultMaxQueuedPackets } = require('../lib/index.js');
const { designedPaths } = require('../lib/pathDelays.js');
const { fakeBridgeFolder, readJsonLines } = require('./support/fakes.js');

const frame = Buffer.alloc(packet.videoFrameBytes, 7);
const packetBytes = packet.headerBytes + packet.videoFrameBytes;

// The protocol as it is: the host's blocks and frames written as they come,
// without the lead keeping or the video hold (tested on their own below).
async function withBridge(env, body, options = { audioLead: false, syncOffsetMs: false }) {
  const fake = fakeBridgeFolder();
  const log = path.join(fake.folder, 'packets.jsonl');
  const relay = await startRelay({
    relayPath: fake.bridge,
    env: { FAKE_BRIDGE_LOG: log, ...env },
    ...options,
  });
  const killTimer = setTimeout(() => relay.kill('SIGKILL'), 30000);
  try {
    await body(
      relay,
      () => readJsonLines(log).filter((line) => !line.end),
      () => readJsonLines(log),
    );
  } finally {
    relay.child.kill('SIGKILL');
    await relay.ended;
    clearTimeout(killTimer);
    fake.remove();
  }
}

test('headers carry the magic, the kind and the length, little-endian', () => {
  const cases = [
    { kind: packet.PacketKind.video, length: 3686400, bytes: '4f5354310100000000403800' },
    { kind: packet.PacketKind.audio, length: 32768, bytes: '4f5354310200000000800000' },
    { kind: packet.PacketKind.audio, length: 8, bytes: '4f5354310200000008000000' },
  ];
  for (const { kind, length, bytes } of cases)
    assert.strictEqual(packet.encodeHeader(kind, length).toString('hex'), bytes);
});

test('every packet gets its own acknowledgement, in order, and close ends the run with code 0', async () => {
  await withBridge({ FAKE_BRIDGE_ACCEPT: 'tff' }, async (relay, packets) => {
    const stereo = new Float32Array([0.5, -0.5, 0.25, -0.25]);
    const sends = [
      relay.sendVideo(frame),
      relay.sendAudio(stereo),
      relay.sendVideo(new Uint8Array(packet.videoFrameBytes)),
      relay.sendAudio(stereo),
      relay.sendVideo(frame),
    ];
    assert.deepStrictEqual(await Promise.all(sends), [
      { kind: 'video', accepted: true },
      { kind: 'audio', accepted: false, blocks: [false] },
      { kind: 'video', accepted: false },
      { kind: 'audio', accepted: true, blocks: [true] },
      { kind: 'video', accepted: false },
    ]);
    assert.deepStrictEqual(await relay.close(), { code: 0, signal: null, error: null });
    const read = packets();
    assert.deepStrictEqual(
      read.map((p) => [p.kind, p.length]),
      [
        [1, 3686400],
        [2, 16],
        [1, 3686400],
        [2, 16],
        [1, 3686400],
      ],
    );
    // The samples' float bytes, little-endian, as they were given.
    assert.strictEqual(read[1].first, Buffer.from(stereo.buffer).toString('hex'));
  });
});

test('sends of both kinds settle in packet order, also when their acknowledgements arrive in one write', async () => {
  await withBridge({ FAKE_BRIDGE_BATCH: '2' }, async (relay) => {
    const settled = [];
    const stereo = new Float32Array(2 * 5000); // two blocks
    const sends = [
      relay.sendAudio(stereo).then(() => settled.push('audio 1')),
      relay.sendVideo(frame).then(() => settled.push('video 2')),
      relay.sendAudio(new Float32Array(2)).then(() => settled.push('audio 3')),
      relay.sendVideo(frame).then(() => settled.push('video 4')),
      relay.sendVideo(frame).then(() => settled.push('video 5')),
    ];
    const acks = [];
    relay.on('ack', (ack) => acks.push(ack));
    await Promise.all(sends);
    assert.deepStrictEqual(settled, ['audio 1', 'video 2', 'audio 3', 'video 4', 'video 5']);
    assert.deepStrictEqual(
      acks.map(({ kind, packet }) => [kind, packet]),
      [
        ['audio', 0],
        ['audio', 1],
        ['video', 2],
        ['audio', 3],
        ['video', 4],
        ['video', 5],
      ],
    );
    await relay.close();
  });
});

test('close lets the accepted audio play before the input ends; close({ drain: false }) ends it at once', async () => {
  const cases = [
    { name: 'drain', seconds: 0.5, options: undefined, drained: true },
    { name: 'no drain', seconds: 10, options: { drain: false }, drained: false },
  ];
  for (const { name, seconds, options, drained } of cases) {
    await withBridge({}, async (relay, packets, everything) => {
      const samples = new Float32Array(2 * packet.audioSampleRate * seconds);
      assert.strictEqual((await relay.sendAudio(samples)).accepted, true, name);
      assert.deepStrictEqual(await relay.close(options), { code: 0, signal: null, error: null });
      const log = everything();
      const inputEndedAfter = log.at(-1).at - log[0].at; // on the fake bridge's own clock
      assert.ok(log.at(-1).end, name);
      // A busy machine only makes the wait longer: the bound that holds is
      // the audio's own duration.
      assert.strictEqual(
        inputEndedAfter >= seconds * 1000,
        drained,
        `${name}: ended ${inputEndedAfter} ms after the first packet`,
      );
    });
  }
});

test('audio is split into blocks of at most 4,096 frames, each acknowledged', async () => {
  await withBridge({ FAKE_BRIDGE_ACCEPT: 'tft' }, async (relay, packets) => {
    const samples = new Float32Array(2 * 10000).map((_, i) => i);
    assert.deepStrictEqual(await relay.sendAudio(samples), {
      kind: 'audio',
      accepted: false,
      blocks: [true, false, true],
    });
    await relay.close();
    const read = packets();
    assert.deepStrictEqual(
      read.map((p) => p.length),
      [32768, 32768, 14464],
    );
    assert.strictEqual(read[2].first, Buffer.from(samples.buffer, 16384 * 4, 16).toString('hex'));
  });
});

test('what the bridge cannot take is refused before anything is written, and the run goes on', async () => {
  await withBridge({}, async (relay, packets) => {
    const refused = [
      {
        send: () => relay.sendVideo(Buffer.alloc(packet.videoFrameBytes - 1)),
        error: /exactly 3686400 bytes.*not 3686399/,
      },
      { send: () => relay.sendVideo(Buffer.alloc(packet.videoFrameBytes + 1)), error: /not 3686401/ },
      {
        send: () => relay.sendVideo(new Float32Array(packet.videoFrameBytes / 4)),
        error: /Buffer or Uint8Array/,
      },
      { send: () => relay.sendVideo('frame'), error: /Buffer or Uint8Array/ },
      { send: () => relay.sendAudio(new Float32Array(3)), error: /even number of samples, not 3/ },
      { send: () => relay.sendAudio(new Float32Array(0)), error: /at least one stereo frame/ },
      { send: () => relay.sendAudio(new Int16Array(4)), error: /Float32Array/ },
    ];
    for (const { send, error } of refused) await assert.rejects(send(), error);
    assert.deepStrictEqual(await relay.sendVideo(frame), { kind: 'video', accepted: true });
    await relay.close();
    assert.deepStrictEqual(
      packets().map((p) => p.length),
      [packet.videoFrameBytes],
    );
  });
});

test('a slow reader: the library never holds more than its bound of packets for the pipe', async () => {
  await withBridge({ FAKE_BRIDGE_MODE: 'slow' }, async (relay) => {
    const stdin = relay.child.stdin;
    const write = stdin.write.bind(stdin);
    let mostBytes = 0;
    let mostPackets = 0;
    stdin.write = (...args) => {
      const result = write(...args);
      mostBytes = Math.max(mostBytes, stdin.writableLength);
      mostPackets = Math.max(mostPackets, relay.heldPackets);
      return result;
    };
    const results = await Promise.all(Array.from({ length: 40 }, () => relay.sendVideo(frame)));
    assert.strictEqual(results.filter((r) => r.accepted).length, 40);
    assert.strictEqual(mostPackets, defaultMaxQueuedPackets);
    assert.ok(mostBytes <= defaultMaxQueuedPackets * packetBytes, `held ${mostBytes} bytes`);
  });
});

test('1,000 sends not awaited against a bridge that stopped reading hold the bound, and its death rejects them all', async () => {
  await withBridge({ FAKE_BRIDGE_MODE: 'stall' }, async (relay) => {
    const sends = Array.from({ length: 1000 }, () => relay.sendVideo(frame));
    const outcomes = Promise.allSettled(sends);
    assert.strictEqual(relay.heldPackets, defaultMaxQueuedPackets);
    assert.ok(relay.heldBytes <= defaultMaxQueuedPackets * packetBytes, `held ${relay.heldBytes} bytes`);
    assert.strictEqual(relay.pendingPackets, 1000);
    relay.child.kill('SIGKILL');
    const settled = await outcomes;
    assert.deepStrictEqual(
      new Set(settled.map((s) => s.reason?.message)),
      new Set(['OstrelRelay was ended by SIGKILL']),
    );
    await assert.rejects(relay.sendVideo(frame), /ended by SIGKILL/);
  });
});

test("a bridge's error line rejects every pending send with its text", async () => {
  await withBridge({ FAKE_BRIDGE_MODE: 'error', FAKE_BRIDGE_ERROR_AFTER: '2' }, async (relay) => {
    const settled = await Promise.allSettled(Array.from({ length: 5 }, () => relay.sendVideo(frame)));
    assert.deepStrictEqual(
      settled.slice(0, 2).map((s) => s.value),
      [
        { kind: 'video', accepted: true },
        { kind: 'video', accepted: true },
      ],
    );
    for (const s of settled.slice(2)) assert.strictEqual(s.reason.message, 'Camera feed failed (-50)');
    await assert.rejects(relay.sendAudio(new Float32Array(2)), { message: 'Camera feed failed (-50)' });
    assert.deepStrictEqual(await relay.ended, { code: 1, signal: null, error: 'Camera feed failed (-50)' });
  });
});

test('a bridge that cannot start rejects with its text; a new run can start after a run ended, never beside one', async () => {
  const fake = fakeBridgeFolder();
  try {
    await assert.rejects(startRelay({ relayPath: fake.bridge, env: { FAKE_BRIDGE_MODE: 'refuse' } }), {
      message: 'Install and enable both Ostrel devices before starting',
    });
    await assert.rejects(startRelay({ relayPath: path.join(fake.folder, 'missing') }), {
      code: 'ERR_OSTREL_NOT_FOUND',
    });
    const first = await startRelay({ relayPath: fake.bridge });
    await assert.rejects(startRelay({ relayPath: fake.bridge }), /already active/);
    await first.close();
    const second = await startRelay({ relayPath: fake.bridge });
    assert.deepStrictEqual(await second.sendVideo(frame), { kind: 'video', accepted: true });
    assert.strictEqual((await second.close()).code, 0);
  } finally {
    fake.remove();
  }
});

test('status resolves with the parsed probe', async () => {
  const fake = fakeBridgeFolder();
  try {
    assert.deepStrictEqual(await status({ relayPath: fake.bridge }), { camera: true, microphone: false });
  } finally {
    fake.remove();
  }
});

// A clock that moves only when the test moves it; timers fire when it passes them.
class ManualClock {
  constructor() {
    this.time = 0;
    this.timers = [];
  }
  now() {
    return this.time;
  }
  setTimeout(callback, ms) {
    const timer = { at: this.time + ms, callback };
    this.timers.push(timer);
    return timer;
  }
  clearTimeout(timer) {
    this.timers = this.timers.filter((pending) => pending !== timer);
  }
  advance(ms) {
    this.time += ms;
    const due = this.timers.filter((timer) => timer.at <= this.time);
    this.timers = this.timers.filter((timer) => timer.at > this.time);
    for (const { callback } of due) callback();
  }
}

test('video is held for the sync offset and audio sent after it goes first; close waits for a held frame', async () => {
  const cases = [
    { name: 'held 30 ms', syncOffsetMs: 30, heldMs: 30 },
    { name: 'off', syncOffsetMs: false, heldMs: 0 },
    {
      name: 'auto',
      syncOffsetMs: 'auto',
      heldMs: Math.max(0, designedPaths({ leadFrames: 0 }).pictureToSoundMs),
    },
  ];
  for (const { name, syncOffsetMs, heldMs } of cases) {
    const clock = new ManualClock();
    await withBridge(
      {},
      async (relay, packets) => {
        assert.strictEqual(relay.videoHoldMs, heldMs, name);
        const video = relay.sendVideo(frame);
        const audio = relay.sendAudio(new Float32Array(2 * 480));
        assert.deepStrictEqual(await audio, { kind: 'audio', accepted: true, blocks: [true] }, name);
        const closed = relay.close({ drain: true });
        if (heldMs > 0) {
          assert.strictEqual(clock.timers.length, 1, name);
          clock.advance(heldMs - 1);
          assert.strictEqual(clock.timers.length, 1, `${name}: still held`);
          clock.advance(1);
        }
        assert.deepStrictEqual(await video, { kind: 'video', accepted: true }, name);
        clock.advance(1000); // the drain's wait for the audio to play
        assert.strictEqual((await closed).code, 0, name);
        const kinds = packets().map((line) => line.kind);
        assert.deepStrictEqual(kinds, heldMs > 0 ? [2, 1] : [1, 2], name);
      },
      { audioLead: false, syncOffsetMs, clock },
    );
  }
});

test('the audio lead goes before the first block as silence, and a block that finds the ring dry gets it again', async () => {
  const clock = new ManualClock();
  const lead = 1024;
  await withBridge(
    {},
    async (relay, packets) => {
      const tone = new Float32Array(2 * 1600).fill(0.25);
      await relay.sendAudio(tone);
      clock.advance(1000 / 30);
      await relay.sendAudio(tone); // on time: the ring still holds the lead
      clock.advance(500); // held up far longer than the lead: the ring ran dry
      await relay.sendAudio(tone);
      const lengths = packets().map((line) => line.length / packet.audioBytesPerFrame);
      assert.deepStrictEqual(lengths, [lead + 1600, 1600, lead + 1600]);
      // The silence comes first, the host's samples after it.
      assert.strictEqual(packets()[0].first, '00'.repeat(16));
      assert.deepStrictEqual(relay.audioLead, { leadFrames: lead, paddedFrames: 2 * lead, droppedFrames: 0 });
      clock.advance(1000);
      await relay.close({ drain: false });
    },
    { audioLead: lead, syncOffsetMs: false, clock },
  );
});

test('a sync offset that is no number of milliseconds is refused when the run is made', () => {
  const fake = fakeBridgeFolder();
  try {
    for (const syncOffsetMs of [-5, 'soon', Infinity])
      assert.throws(
        () => createRelay({ relayPath: fake.bridge, syncOffsetMs }),
        TypeError,
        String(syncOffsetMs),
      );
  } finally {
    fake.remove();
  }
});
