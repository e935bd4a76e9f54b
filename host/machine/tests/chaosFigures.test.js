'use strict';
// The chaos run's pure parts: its seeded schedule (repeatable, within the
// run, every kind of fault in a long run) and its table's figures from
// made-up logs (recovery per fault and per kind, snapshots against the
// host's frames, pixel for pixel).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const chaos = require('../ChaosFigures.js');
const { readRgbPng, checkSnapshots } = require('../SnapshotCheck.js');
const { TestPattern } = require('../../lib/testing/testPattern.js');
const { videoWidth, videoHeight, videoBytesPerRow, videoFrameBytes } = require('../../lib/packet.js');

const s = 1e9;

test('a seed gives the same schedule every time, and another seed another one', () => {
  const one = chaos.chaosSchedule({ seed: 42, seconds: 600 });
  assert.deepStrictEqual(chaos.chaosSchedule({ seed: 42, seconds: 600 }), one);
  assert.notDeepStrictEqual(chaos.chaosSchedule({ seed: 43, seconds: 600 }), one);
  // The generator's own sequence is fixed, whatever the platform.
  const random = chaos.seededRandom(1);
  assert.deepStrictEqual(
    [random(), random()].map((value) => value.toFixed(6)),
    ['0.627074', '0.002736'],
  );
});

test('faults fall within the run, apart, and a long run has every kind', () => {
  for (const [seconds, first, gaps] of [
    [600, 20, [8, 20]],
    [180, 20, [8, 20]],
    [60, 5, [3, 6]],
  ]) {
    const schedule = chaos.chaosSchedule({
      seed: 7,
      seconds,
      firstS: first,
      minGapS: gaps[0],
      maxGapS: gaps[1],
    });
    assert.ok(
      schedule.length >= Math.floor((seconds - first - 10) / gaps[1]),
      `${seconds} s: ${schedule.length}`,
    );
    for (const [n, fault] of schedule.entries()) {
      assert.ok(fault.at >= first && fault.at < seconds - 10, JSON.stringify(fault));
      if (n > 0) assert.ok(fault.at - schedule[n - 1].at >= gaps[0], JSON.stringify(fault));
      if (fault.kind === 'reader stopped') assert.ok(['viewer', 'recorder'].includes(fault.reader));
    }
  }
  const kinds = new Set(chaos.chaosSchedule({ seed: 7, seconds: 600 }).map((fault) => fault.kind));
  assert.deepStrictEqual([...kinds].sort(), chaos.faultKinds.map(({ kind }) => kind).sort());
});

test('recovery is the time from a fault until what the host wrote after it arrives', () => {
  // Frames written every 1/30 s from 10 s, arriving 40 ms later, but none
  // written from 20 s to 21.5 s reached a viewer; markers every 0.1 s,
  // heard 50 ms later, none written from 20 s to 23 s. A reader stopped
  // until 25 s gets what waited for it at once, written before.
  const frames = [];
  for (let t = 10; t < 30; t += 1 / 30)
    if (t < 20 || t >= 21.5)
      frames.push({ delivery: 'first', black: false, hostTime: t * s, deliveryTime: (t + 0.04) * s });
  frames.push({ delivery: 'first', black: false, hostTime: 24.8 * s, deliveryTime: 25.001 * s });
  frames.push({ delivery: 'first', black: true, hostTime: null, deliveryTime: 20.5 * s }); // the camera's black
  frames.push({ delivery: 'repeat', black: false, hostTime: 20.5 * s, deliveryTime: 20.6 * s }); // no new frame
  const markers = [];
  for (let t = 10; t < 30; t += 0.1)
    if (t < 20 || t >= 23) markers.push({ hostTime: t * s, delayNanoseconds: 0.05 * s });
  const faults = [
    { kind: 'service', end: 20 * s },
    { kind: 'reader stopped', end: 25 * s },
    { kind: 'viewer', end: 29.99 * s },
  ];
  const recovered = chaos.recoveries(faults, frames, markers);
  const near = (value, expected, within) =>
    assert.ok(Math.abs(value - expected) < within, `${value} not ${expected}`);
  near(recovered[0].frames, 1.54, 0.04);
  near(recovered[0].sound, 3.05, 0.11);
  near(recovered[1].frames, 0.04, 0.04); // not the stale frame at 25.001 s
  assert.ok(recovered[1].frames > 0.002, recovered[1].frames);
  near(recovered[1].sound, 0.05, 0.11);
  assert.strictEqual(recovered[2].frames, null); // nothing written after it
  const byKind = chaos.recoveryByKind(recovered);
  assert.deepStrictEqual(
    byKind.map(({ kind, count }) => [kind, count]),
    chaos.faultKinds.map(({ kind }) => [kind, { service: 1, 'reader stopped': 1, viewer: 1 }[kind] ?? 0]),
  );
  const service = byKind.find((row) => row.kind === 'service');
  assert.deepStrictEqual(service.frames, { p50: recovered[0].frames, max: recovered[0].frames, never: 0 });
  assert.strictEqual(byKind.find((row) => row.kind === 'viewer').frames.never, 1);
});

test('faults named on the command line', () => {
  for (const [text, kinds] of [
    ['bridge', ['bridge']],
    ['audio-server,reader-stopped,bridge', ['audio server', 'reader stopped', 'bridge']],
    ['viewer,viewer', ['viewer']],
  ])
    assert.deepStrictEqual(chaos.parseFaultKinds(text), kinds);
  assert.throws(
    () => chaos.parseFaultKinds('bridge,disk'),
    /unknown fault "disk"; the faults are bridge, extension, audio-server/,
  );
  const onlyBridges = chaos.chaosSchedule({ seed: 9, seconds: 300, kinds: ['bridge'] });
  assert.ok(onlyBridges.length > 0 && onlyBridges.every((fault) => fault.kind === 'bridge'));
});

test('percentiles are nearest rank, and processes are compared by pid', () => {
  assert.strictEqual(chaos.percentile([], 0.5), null);
  assert.strictEqual(chaos.percentile([3, 1, 2], 0.5), 2);
  assert.strictEqual(chaos.percentile([1, 2, 3, 4], 0.5), 2);
  assert.strictEqual(chaos.percentile([1, 2, 3, 4], 1), 4);
  const rows = chaos.processRows(
    { service: { pid: 1, descriptors: 20 }, viewer: { pid: 2 } },
    { service: { pid: 1, descriptors: 21 }, viewer: { pid: 3 }, bridge: null },
  );
  assert.deepStrictEqual(
    rows.map(({ name, sameProcess }) => [name, sameProcess]),
    [
      ['service', true],
      ['viewer', false],
      ['bridge', false],
    ],
  );
});

// A PNG as the viewer writes it (8-bit RGB), each row with the given filter
// (PNG filters 0 to 4), of a BGRA frame.
function png(frame, filterOf) {
  const stride = videoWidth * 3;
  const rgb = Buffer.alloc(stride * videoHeight);
  for (let y = 0; y < videoHeight; ++y)
    for (let x = 0; x < videoWidth; ++x)
      for (let c = 0; c < 3; ++c) rgb[y * stride + x * 3 + c] = frame[y * videoBytesPerRow + x * 4 + 2 - c];
  const raw = Buffer.alloc((stride + 1) * videoHeight);
  for (let y = 0; y < videoHeight; ++y) {
    const filter = filterOf(y);
    raw[y * (stride + 1)] = filter;
    for (let x = 0; x < stride; ++x) {
      const at = y * stride + x;
      const left = x >= 3 ? rgb[at - 3] : 0;
      const up = y > 0 ? rgb[at - stride] : 0;
      const upLeft = x >= 3 && y > 0 ? rgb[at - stride - 3] : 0;
      const p = left + up - upLeft;
      const paeth =
        Math.abs(p - left) <= Math.abs(p - up) && Math.abs(p - left) <= Math.abs(p - upLeft)
          ? left
          : Math.abs(p - up) <= Math.abs(p - upLeft)
            ? up
            : upLeft;
      const predicted = [0, left, up, (left + up) >> 1, paeth][filter];
      raw[y * (stride + 1) + 1 + x] = (rgb[at] - predicted) & 0xff;
    }
  }
  const chunk = (type, body) => {
    const size = Buffer.alloc(4);
    size.writeUInt32BE(body.length);
    return Buffer.concat([size, Buffer.from(type, 'latin1'), body, Buffer.alloc(4)]); // CRC unchecked
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(videoWidth, 0);
  header.writeUInt32BE(videoHeight, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

test('snapshots are compared with the host frame their log line names, pixel for pixel', () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'chaos-snapshots-'));
  try {
    const pattern = new TestPattern();
    const frame = Buffer.alloc(videoFrameBytes);
    const hostTime = 123456789012345n;
    pattern.draw(frame, 90, hostTime);
    fs.writeFileSync(
      path.join(folder, 'frame-30.png'),
      png(frame, (y) => y % 5),
    );
    assert.strictEqual(readRgbPng(path.join(folder, 'frame-30.png')).pixels[2], frame[0]);
    const altered = Buffer.from(frame);
    altered[videoBytesPerRow * 700 + 4 * 640] ^= 1; // one colour of one pixel
    fs.writeFileSync(
      path.join(folder, 'frame-60.png'),
      png(altered, () => 4),
    );
    fs.writeFileSync(
      path.join(folder, 'frame-90.png'),
      png(Buffer.alloc(videoFrameBytes), () => 0),
    );
    fs.writeFileSync(
      path.join(folder, 'frame-120.png'),
      png(frame, () => 1),
    ); // after the log's last line
    const lines = [
      { index: 30, sequence: 90, hostTime: Number(hostTime), black: false },
      { index: 60, sequence: 90, hostTime: Number(hostTime), black: false },
      { index: 90, sequence: null, hostTime: null, black: true },
    ];
    const checked = checkSnapshots(folder, lines);
    assert.deepStrictEqual(
      {
        compared: checked.compared,
        differing: checked.differing,
        black: checked.black,
        unnamed: checked.unnamed,
      },
      { compared: 2, differing: 1, black: 1, unnamed: 1 },
    );
    assert.strictEqual(checked.firstDifference.file, path.join(folder, 'frame-60.png'));
    // The same frame named with another write time is another frame.
    assert.strictEqual(
      checkSnapshots(folder, [{ ...lines[0], hostTime: Number(hostTime) + 1000 }]).differing,
      1,
    );
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
