'use strict';
// The example's sources: the frame stamp as the machine's C++ tools write
// and read it, and the tone as a function of the program position.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { packet } = require('../lib/index.js');
const { frameStamp, TestPattern, tone } = require('../lib/testing/index.js');
const { built, missing } = require('./support/build.js');

const stampBytes = frameStamp.frameStampPixels * 4;

test(
  'stamps match the C++ generator bit for bit, and the host clock is its CLOCK_MONOTONIC',
  { skip: missing('generator') },
  () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-stamp-'));
    try {
      const hashes = path.join(folder, 'hashes.jsonl');
      const before = frameStamp.hostTimeNow();
      const output = execFileSync(built.generator, ['--frames', '3', '--no-audio', '--hashes', hashes], {
        maxBuffer: 64 << 20,
      });
      const after = frameStamp.hostTimeNow();
      // Host times as BigInts: JSON numbers past 2^53 would lose digits.
      const written = fs
        .readFileSync(hashes, 'utf8')
        .trim()
        .split('\n')
        .map((line) => ({
          sequence: BigInt(/"sequence":(\d+)/.exec(line)[1]),
          hostTime: BigInt(/"hostTime":(\d+)/.exec(line)[1]),
        }));
      const frameBytes = packet.headerBytes + packet.videoFrameBytes;
      assert.strictEqual(output.length, 3 * frameBytes);
      for (let i = 0; i < 3; ++i) {
        const frame = output.subarray(i * frameBytes + packet.headerBytes, (i + 1) * frameBytes);
        const decoded = frameStamp.decodeFrameStamp(frame);
        assert.deepStrictEqual(decoded, written[i]);
        assert.ok(
          before <= decoded.hostTime && decoded.hostTime <= after,
          'the generator stamped between our two readings of the clock',
        );
        const ours = Buffer.alloc(packet.videoFrameBytes);
        frameStamp.encodeFrameStamp(decoded, ours);
        assert.ok(
          ours.subarray(0, stampBytes).equals(frame.subarray(0, stampBytes)),
          `frame ${i + 1}: the same stamp pixels`,
        );
      }
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  },
);

test('a damaged stamp decodes to nothing', () => {
  const frame = Buffer.alloc(packet.videoFrameBytes);
  new TestPattern().draw(frame, 41, 123456789012345n);
  assert.deepStrictEqual(frameStamp.decodeFrameStamp(frame), { sequence: 41n, hostTime: 123456789012345n });
  const damages = [
    { name: 'a sequence bit flipped', at: 4 * 40, value: (v) => 255 - v },
    { name: 'a grey channel', at: 4 * 100 + 1, value: () => 128 },
    { name: 'a check bit flipped', at: 4 * 191, value: (v) => 255 - v },
  ];
  for (const { name, at, value } of damages) {
    const copy = Buffer.from(frame);
    copy[at] = value(copy[at]);
    if (name !== 'a grey channel') copy[at + 1] = copy[at + 2] = copy[at];
    assert.strictEqual(frameStamp.decodeFrameStamp(copy), null, name);
  }
  assert.strictEqual(frameStamp.decodeFrameStamp(Buffer.alloc(packet.videoFrameBytes)), null, 'black');
});

test('the tone depends only on the program position, with a marker every 4,800 frames', () => {
  const hostTime = 0x0123456789abcdefn;
  const whole = tone.toneBlock(0, 12000, hostTime);
  // Cut into blocks anywhere, also through a marker: the same samples.
  const cuts = [0, 1, 1600, 4799, 4801, 9000, 9602, 12000];
  for (let i = 0; i + 1 < cuts.length; ++i) {
    const block = tone.toneBlock(cuts[i], cuts[i + 1] - cuts[i], hostTime);
    assert.deepStrictEqual(
      block,
      whole.subarray(2 * cuts[i], 2 * cuts[i + 1]),
      `frames ${cuts[i]} to ${cuts[i + 1]}`,
    );
  }
  const part = (n) => n / 65536;
  for (const position of [0, 4800, 9600]) {
    assert.deepStrictEqual(Array.from(whole.subarray(2 * position, 2 * position + 8)), [
      1,
      -1,
      part(position >>> 16),
      part(position & 0xffff),
      part(0x0123),
      part(0x4567),
      part(0x89ab),
      part(0xcdef),
    ]);
  }
  // Between markers, the 440 Hz tone at a quarter of full scale, both channels alike.
  for (const position of [4, 1204, 4799, 4804, 11999]) {
    assert.strictEqual(
      whole[2 * position],
      Math.fround(0.25 * Math.sin((2 * Math.PI * 440 * (position % 1200)) / 48000)),
    );
    assert.strictEqual(whole[2 * position + 1], whole[2 * position]);
  }
});
