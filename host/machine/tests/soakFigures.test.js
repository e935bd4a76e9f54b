'use strict';
// The soak run's verdicts on made-up series: windows scaled to the run's
// length, drift measured between the first and the last window, memory
// between the second and the last, frames counted only over the seconds the
// host sent at 30 fps, audio counts read from the system log's lines.
const test = require('node:test');
const assert = require('node:assert');
const soak = require('../SoakFigures.js');

const s = 1e9;

// One frame every 1/30 s and one marker every 0.1 s for `seconds`, with the
// latency and the delay (ms) each has at time t (seconds).
function stream(seconds, latencyAt, delayAt) {
  const frames = [];
  for (let n = 0; n < seconds * 30; ++n)
    frames.push({ hostTime: 5 * s + (n * s) / 30, latencyMs: latencyAt(n / 30) });
  const markers = [];
  for (let n = 0; n < seconds * 10; ++n)
    markers.push({ hostTime: 5 * s + (n * s) / 10, delayMs: delayAt(n / 10) });
  return { frames, markers };
}

test('windows are a minute, or a fifth of a shorter run', () => {
  assert.strictEqual(soak.windowSeconds(600), 60);
  assert.strictEqual(soak.windowSeconds(300), 60);
  assert.strictEqual(soak.windowSeconds(180), 36);
  assert.strictEqual(soak.windowSeconds(10), 2);
});

test('median of odd and even counts, and of nothing', () => {
  assert.strictEqual(soak.median([3, 1, 2]), 2);
  assert.strictEqual(soak.median([4, 1, 3, 2]), 2.5);
  assert.strictEqual(soak.median([]), null);
});

const driftCases = [
  {
    name: 'steady offset',
    seconds: 600,
    latency: () => 40,
    delay: () => 85,
    pass: true,
    first: 45,
    last: 45,
  },
  // Sound slips 40 ms behind over ten minutes: more than a frame.
  {
    name: 'sound slipping late',
    seconds: 600,
    latency: () => 40,
    delay: (t) => 85 + (40 * t) / 600,
    pass: false,
  },
  // The picture catching up by 30 ms over the run stays within a frame.
  {
    name: 'picture slipping within a frame',
    seconds: 600,
    latency: (t) => 40 + (30 * t) / 600,
    delay: () => 85,
    pass: true,
  },
  // A short run judges its first and last fifth, not the whole of it.
  {
    name: 'short run, jump in the middle only',
    seconds: 20,
    latency: () => 40,
    delay: (t) => (t > 8 && t < 12 ? 300 : 85),
    pass: true,
    window: 4,
  },
  {
    name: 'short run, jump in the last fifth',
    seconds: 20,
    latency: () => 40,
    delay: (t) => (t > 17 ? 130 : 85),
    pass: false,
    window: 4,
  },
];

for (const row of driftCases) {
  test(`picture-to-sound drift: ${row.name}`, () => {
    const { frames, markers } = stream(row.seconds, row.latency, row.delay);
    const drift = soak.pictureToSoundDrift(frames, markers);
    assert.strictEqual(drift.pass, row.pass, JSON.stringify(drift));
    if (row.first !== undefined) assert.strictEqual(drift.first, row.first);
    if (row.last !== undefined) assert.strictEqual(drift.last, row.last);
    if (row.window !== undefined)
      assert.ok(Math.abs(drift.windowS - row.window) < 0.1, String(drift.windowS));
    assert.strictEqual(drift.reason === null, row.pass);
  });
}

test('picture-to-sound drift without markers says why', () => {
  const { frames } = stream(
    30,
    () => 40,
    () => 85,
  );
  const drift = soak.pictureToSoundDrift(frames, []);
  assert.strictEqual(drift.pass, false);
  assert.match(drift.reason, /no stamped frame or no marker/);
});

// `kbAt(second)` for seconds 1..600.
const memory = (seconds, kbAt) =>
  Array.from({ length: seconds }, (_, index) => ({ second: index + 1, kb: kbAt(index + 1) }));

const memoryCases = [
  { name: 'flat', samples: memory(600, () => 50000), pass: true, change: 0 },
  // The first minute's start-up growth is left out: the second minute is the base.
  {
    name: 'start-up growth, then flat',
    samples: memory(600, (t) => (t < 60 ? 1000 * t : 60000)),
    pass: true,
    change: 0,
  },
  { name: 'steady leak', samples: memory(600, (t) => 50000 + 20 * t), pass: false },
  { name: 'shrinking by a tenth', samples: memory(600, (t) => (t > 300 ? 45000 : 50000)), pass: false },
  { name: 'noise within 5 %', samples: memory(600, (t) => 50000 + (t % 2 ? 1200 : -1200)), pass: true },
  // A 3-minute run compares seconds 36 to 72 with its last 36.
  {
    name: 'short run, growth after the second window',
    samples: memory(180, (t) => (t > 100 ? 60000 : 50000)),
    pass: false,
  },
  { name: 'no samples', samples: [], pass: false },
];

for (const row of memoryCases) {
  test(`memory flatness: ${row.name}`, () => {
    const flat = soak.memoryFlatness(row.samples);
    assert.strictEqual(flat.pass, row.pass, JSON.stringify({ ...flat }));
    if (row.change !== undefined) assert.strictEqual(flat.change, row.change);
    assert.strictEqual(flat.reason === null, row.pass);
  });
}

// Cumulative host counts from per-second (sent, skipped) pairs.
function counts(perSecond) {
  const lines = [];
  let framesSent = 0;
  let framesSkipped = 0;
  for (const [sent, skipped] of perSecond) {
    framesSent += sent;
    framesSkipped += skipped;
    lines.push({ framesSent, framesSkipped });
  }
  return lines;
}

const range = (from, to) => Array.from({ length: to - from + 1 }, (_, index) => from + index);

const framesCases = [
  {
    name: 'every frame seen',
    seconds: [
      [30, 0],
      [30, 0],
      [15, 0],
    ],
    seen: range(1, 75),
    expected: 75,
    found: 75,
    pass: true,
  },
  {
    name: 'one frame missing of 75',
    seconds: [
      [30, 0],
      [30, 0],
      [15, 0],
    ],
    seen: range(1, 75).filter((n) => n !== 40),
    expected: 75,
    found: 74,
    pass: false,
  },
  // Second 2 skipped 3 frames (numbers 31 to 60 drawn, 27 sent): left out, and the
  // sequence numbers after it still line up.
  {
    name: 'a second with skips is left out',
    seconds: [
      [30, 0],
      [27, 3],
      [30, 0],
    ],
    seen: [...range(1, 30), ...range(61, 90)],
    expected: 60,
    found: 60,
    pass: true,
  },
  {
    name: 'a burst second is left out',
    seconds: [
      [30, 0],
      [12, 0],
      [48, 0],
      [30, 0],
    ],
    seen: [...range(1, 30), ...range(91, 120)],
    expected: 60,
    found: 60,
    pass: true,
  },
  { name: 'black frames do not count', seconds: [[30, 0]], seen: [], expected: 30, found: 0, pass: false },
  { name: 'never at 30 fps', seconds: [[10, 20]], seen: range(1, 10), expected: 0, found: 0, pass: false },
];

for (const row of framesCases) {
  test(`frames seen: ${row.name}`, () => {
    const seen = soak.framesSeen(counts(row.seconds), new Set(row.seen));
    assert.strictEqual(seen.expected, row.expected);
    assert.strictEqual(seen.found, row.found);
    assert.strictEqual(seen.pass, row.pass);
  });
}

test('frames seen: 99.9 % is enough, just below is not', () => {
  const seconds = Array.from({ length: 100 }, () => [30, 0]);
  assert.strictEqual(
    soak.framesSeen(counts(seconds), new Set(range(1, 3000).filter((n) => n > 3))).pass,
    true,
  );
  assert.strictEqual(
    soak.framesSeen(counts(seconds), new Set(range(1, 3000).filter((n) => n > 4))).pass,
    false,
  );
});

const log = [
  '2026-12-17T02:00:00.000Z audio: I/O of pid 41 on com.ostrel.audio ended after 9000 cycles, 0 missed, 0 overrun',
  '2026-12-17T02:00:00.100Z audio: I/O of pid 42 on com.ostrel.audio ended after 9001 cycles, 0 missed, 0 overrun',
].join('\n');

const audioCases = [
  { name: 'nothing missed', text: log, recorderMissed: 0, pass: true },
  { name: 'recorder gap', text: log, recorderMissed: 2, pass: false, missed: 2, reason: /^recorderGaps 2$/ },
  {
    name: 'bridge late',
    text: log.replace('9000 cycles, 0 missed', '9000 cycles, 3 missed'),
    recorderMissed: 0,
    pass: false,
    missed: 3,
  },
  {
    name: 'server skipped',
    text: `${log}\ndevice com.ostrel.audio: overload, skipped 4 cycles`,
    recorderMissed: 0,
    pass: false,
    missed: 4,
  },
  {
    name: 'no count for the bridge',
    text: log.split('\n')[1],
    recorderMissed: 0,
    pass: false,
    reason: /bridgeMissed/,
  },
];

for (const row of audioCases) {
  test(`audio cycles: ${row.name}`, () => {
    const cycles = soak.audioCycles({
      recorderMissed: row.recorderMissed,
      logCounts: soak.audioLogCounts(row.text),
      pids: { bridge: 41, recorder: 42 },
    });
    assert.strictEqual(cycles.pass, row.pass, JSON.stringify(cycles));
    if (row.missed !== undefined) assert.strictEqual(cycles.missed, row.missed);
    if (row.reason) assert.match(cycles.reason, row.reason);
  });
}
