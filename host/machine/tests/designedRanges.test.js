'use strict';
// The designed ranges: one table for the summary, the soak and the README.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const designed = require('../DesignedRanges.js');
const { FramesLog } = require('../RunFigures.js');

const range = (key) => designed.summaryRanges.find((candidate) => candidate.key === key);

test("the README's tables are the module's, so that they cannot drift apart", () => {
  const readme = fs.readFileSync(designed.readmePath, 'utf8');
  for (const { name, table } of designed.readmeTables) {
    assert.strictEqual(
      designed.readmeTable(readme, name),
      table(),
      `README.md's ${name} differ from host/machine/DesignedRanges.js: run node host/machine/DesignedRanges.js --write-readme`,
    );
  }
});

test('a figure is judged against its range, bounds included', () => {
  const cases = [
    { key: 'steadyLatencyP99', value: 33, verdict: 'within design' },
    { key: 'steadyLatencyP99', value: 67, verdict: 'within design' },
    { key: 'steadyLatencyP99', value: 32.9, verdict: 'outside design' },
    { key: 'steadyLatencyP99', value: 67.1, verdict: 'outside design' },
    { key: 'steadyLatencyP99', value: null, verdict: 'n/a' },
    { key: 'framesSkipped', value: 0, verdict: 'within design' },
    { key: 'framesSkipped', value: 1, verdict: 'outside design' },
    { key: 'pictureToSoundMs', value: -14, verdict: 'within design' },
    { key: 'pictureToSoundMs', value: -14.5, verdict: 'outside design' },
    { key: 'latencyP99', value: 355, verdict: null }, // the start-up: not bounded
  ];
  for (const { key, value, verdict } of cases)
    assert.strictEqual(designed.judge(range(key), value), verdict, `${key} ${value}`);
});

test('ranges read as a person writes them, never tighter than the design', () => {
  assert.strictEqual(designed.rangeText(range('steadyLatencyP50')), '33–67 ms');
  assert.strictEqual(designed.rangeText(range('framesDropped')), '0 dropped');
  assert.strictEqual(designed.rangeText(range('pictureToSoundMs')), '-14 to +116 ms');
  assert.strictEqual(designed.rangeText(range('viewerFps')), '29.5–30.5 fps');
  // One frame period to two (a frame taken at one tick is sent at the next);
  // the exchange's two cycles, the output time's cycle and the loopback to a
  // full ring and a cycle more.
  assert.ok(range('steadyLatencyP50').low <= 1000 / 30 && range('steadyLatencyP50').high >= 2000 / 30);
  assert.ok(range('audioDelayMs').low <= 2560 / 48 && range('audioDelayMs').high >= (2560 + 4096 + 512) / 48);
});

test('a row is outside its design when one of its figures is, and n/a when none was measured', () => {
  const cases = [
    {
      row: 'steady p50 / p99',
      values: { steadyLatencyP50: 50, steadyLatencyP99: 60 },
      verdict: 'within design',
    },
    {
      row: 'steady p50 / p99',
      values: { steadyLatencyP50: 50, steadyLatencyP99: 90 },
      verdict: 'outside design',
    },
    { row: 'steady p50 / p99', values: {}, verdict: 'n/a' },
    // The whole run's p99 holds the start-up: only its p50 is judged.
    { row: 'latency p50 / p99', values: { latencyP50: 50, latencyP99: 355 }, verdict: 'within design' },
    { row: 'audio samples', values: { samplesDiffering: 0, sampleJumps: 2 }, verdict: 'outside design' },
    { row: 'left running', values: {}, verdict: '' },
  ];
  for (const { row, values, verdict } of cases)
    assert.strictEqual(designed.designOf(row, values).verdict, verdict, `${row} ${JSON.stringify(values)}`);
  assert.strictEqual(designed.designOf('steady p50 / p99', {}).design, '33–67 ms');
  assert.strictEqual(
    designed.designOf('latency p50 / p99', {}).design,
    'p50 33–67 ms, p99 not bounded (start-up)',
  );
  assert.strictEqual(designed.designOf('audio samples', {}).design, '0 differ, 0 jumps');
});

test("black frames count against the design only between two of the host's pictures", () => {
  const cases = [
    { name: 'before the first and after the last', frames: 'bbppppbb', amid: 0 },
    { name: 'between two pictures', frames: 'bpbbpb', amid: 2 },
    { name: 'no picture at all', frames: 'bbb', amid: 0, unknown: true },
  ];
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-frames-log-'));
  try {
    for (const { name, frames, amid, unknown = false } of cases) {
      const file = path.join(folder, `${name}.jsonl`);
      const lines = [...frames].map((kind, index) =>
        kind === 'b'
          ? { black: true, delivery: null }
          : {
              black: false,
              delivery: 'first',
              sequence: index,
              hostTime: index * 1e6,
              deliveryTime: index * 1e6 + 5e7,
            },
      );
      fs.writeFileSync(file, lines.map((line) => JSON.stringify(line) + '\n').join(''));
      const log = new FramesLog(file);
      log.read();
      assert.strictEqual(log.blackAmid, amid, name);
      assert.strictEqual(log.blackSincePicture === null, unknown, name);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
