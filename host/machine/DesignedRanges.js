#!/usr/bin/env node
'use strict';
// What each figure of the main command's summary reads when the machine
// works as designed, and the soak run's goals, each with its reason: the
// one table that the summary prints beside its figures, summary.json keeps
// and the README shows (`node host/machine/DesignedRanges.js --write-readme`
// writes the README's tables from here; a test checks that they match).
//
// A range is never tighter than the design: its bounds are the design's
// figures rounded outwards to what is printed, and where the design bounds
// nothing (the start-up's first second) the range says so and judges
// nothing. The verdicts are information: the exit status stays the
// functional checks' (README, "Main command").
const fs = require('node:fs');
const path = require('node:path');

const shape = require('../lib/programShape.json');

const videoFramePeriodMs = (1000 * shape.video.frameDurationValue) / shape.video.frameDurationTimescale;
const framesMs = (frames) => (frames / shape.microphone.sampleRate) * 1000;
const audioCycleMs = framesMs(512);
const loopbackMs = framesMs(1024);
// A frame taken at one tick is sent at the next: one to two frame periods.
// (The example host asks its library for no video hold: see host/README.md,
// "Picture and sound together".)
const latencyLeastMs = videoFramePeriodMs;
const latencyMostMs = 2 * videoFramePeriodMs;
// The least audio delay (AudioMachineBench's delay budget): the exchange's
// two cycles, the cycle by which a cycle's output time follows it, and the
// loopback; nothing waiting in the bridge's ring.
const audioDelayLeastMs = 3 * audioCycleMs + loopbackMs;
// The most: the bridge's ring holding 4,096 frames before it skips back,
// and a cycle for the rest of the input buffer a marker falls in.
const audioDelayMostMs = audioDelayLeastMs + framesMs(4096) + audioCycleMs;
// Bounds rounded outwards to whole milliseconds, past the floating point's
// last digit (42.67 - 66.67 is -24).
const down = (value) => Math.floor(value + 1e-9);
const up = (value) => Math.ceil(value - 1e-9);

// The summary's rows and the figures of each that the design bounds: `key`
// names the figure in summary.json, `name` in the README, `low` and `high` bound it (null: no
// bound that side), `unit` follows the number; `text` replaces the range's
// words for a figure that is not judged (`judged: false`), `prefix` goes
// before them where one row holds two figures.
const summaryRanges = [
  {
    key: 'framesSkipped',
    name: 'frames skipped',
    row: 'frames sent',
    low: 0,
    high: 0,
    unit: 'skipped',
    reason:
      "The host sends a frame every 1/30 s by the clock; it skips one only while three await the bridge's acknowledgement (100 ms), and the bridge acknowledges a frame once it is queued.",
  },
  {
    key: 'framesDropped',
    name: 'frames dropped',
    row: 'frames accepted',
    low: 0,
    high: 0,
    unit: 'dropped',
    reason:
      "The bridge refuses a frame only when the camera's sink queue is full or its pool has no buffer free; the camera takes one a tick, as fast as the host sends.",
  },
  {
    key: 'blackAmidHostFrames',
    name: "black frames amid the host's",
    row: 'frames seen by viewer',
    low: 0,
    high: 0,
    unit: "black amid the host's frames",
    reason:
      "The camera sends black only while nothing fresh arrives: before the host's first frame and from 0.5 s after its last; between them it sends the newest frame again.",
  },
  {
    key: 'viewerFps',
    name: 'frames per second at the viewer',
    row: 'viewer rate',
    low: 29.5,
    high: 30.5,
    unit: 'fps',
    reason:
      "The camera's timer ticks every 33,333,333 ns (leeway 2 ms) and sends one frame a tick; the viewer's rate runs from its first delivery to its last.",
  },
  {
    key: 'latencyP50',
    name: 'latency p50, whole run',
    row: 'latency p50 / p99',
    prefix: 'p50 ',
    low: down(latencyLeastMs),
    high: up(latencyMostMs),
    unit: 'ms',
    reason:
      'A frame taken at one tick is sent at the next: one to two frame periods (33.3–66.7 ms), plus the hops between the processes; the first second counts here too.',
  },
  {
    key: 'latencyP99',
    name: 'latency p99, whole run',
    row: 'latency p50 / p99',
    prefix: 'p99 ',
    judged: false,
    text: 'not bounded (start-up)',
    reason:
      "The whole run's p99 holds the first second, the bridge's and the camera's start-up, which the design does not bound; the steady figures leave it out.",
  },
  ...['p50', 'p99'].map((percentile) => ({
    key: `steadyLatency${percentile.toUpperCase()}`,
    name: `steady latency ${percentile}`,
    row: 'steady p50 / p99',
    low: down(latencyLeastMs),
    high: up(latencyMostMs),
    unit: 'ms',
    reason:
      'After the first second every frame waits one to two frame periods, taken at one tick and sent at the next (33.3–66.7 ms), plus the hops between the processes.',
  })),
  {
    key: 'audioBlocksRefused',
    name: 'audio blocks refused',
    row: 'audio sent',
    low: 0,
    high: 0,
    unit: 'refused',
    reason:
      "The bridge refuses a block only when its ring (16,384 frames, 341 ms) is full; the library keeps 1,024 frames waiting there and the host writes a video frame's worth (1,600 frames) at a time.",
  },
  {
    key: 'recorderCyclesMissed',
    name: 'cycles the recorder missed',
    row: 'audio recorded',
    low: 0,
    high: 0,
    unit: 'cycles missed',
    reason:
      "The recorder reads each cycle's input from one of 8 slots once woken for it; a gap means it was held up for 8 cycles (85 ms).",
  },
  {
    key: 'samplesDiffering',
    name: 'samples that differ from the tone',
    row: 'audio samples',
    low: 0,
    high: 0,
    unit: 'differ',
    reason: "Audio is copied, never changed, from the host's tone to the recording (a functional check).",
  },
  {
    key: 'sampleJumps',
    name: 'jumps in the recorded tone',
    row: 'audio samples',
    low: 0,
    high: 0,
    unit: 'jumps',
    reason:
      "Audio is skipped or repeated on its way only after a stall longer than the host's lead, a backlog past 4,096 frames in the bridge's ring, or when the library drops what waits there beyond its lead (a host that wrote ahead of its clock).",
  },
  {
    key: 'audioDelayMs',
    name: 'audio delay, median',
    row: 'audio delay (median)',
    low: down(audioDelayLeastMs),
    high: up(audioDelayMostMs),
    unit: 'ms',
    reason:
      "The exchange's two cycles (21.3 ms), the cycle by which a cycle's output time follows it (10.7 ms) and the loopback's 1,024 frames (21.3 ms) at the least, plus what waits in the bridge's ring (up to 4,096 frames, 85.3 ms, before it skips back to 2,048) and up to a cycle (10.7 ms) for the rest of the input buffer a marker falls in; about 81 ms with the library's 1,024-frame lead (72–85 ms measured, by where the device's pulls fall).",
  },
  {
    key: 'pictureToSoundMs',
    name: 'picture-to-sound',
    row: 'picture-to-sound',
    low: down(audioDelayLeastMs - latencyMostMs),
    high: up(audioDelayMostMs - latencyLeastMs),
    unit: 'ms',
    reason:
      "The audio delay's range less the picture's (one to two frame periods): both run from the host's write of a frame and the block of audio written right before it.",
  },
  {
    key: 'flashToBeepMs',
    name: 'picture-to-sound from content',
    row: 'picture-to-sound (flash/beep)',
    low: down(audioDelayLeastMs - 2 * videoFramePeriodMs),
    high: up(audioDelayMostMs - videoFramePeriodMs),
    unit: 'ms',
    reason:
      "The beep starts the block of audio written right before the flash's frame, so the beep's arrival at the recorder less the flash's at the viewer is the figure above, measured from what the picture shows and the sound holds; within a frame (33.3 ms) of it.",
  },
];

// The soak's goals, one per row of its table (`row` names the figure, the
// memory row stands for each process's); `figure` says what is compared.
const soakGoals = {
  drift: {
    row: 'picture-to-sound drift',
    figure: 'picture-to-sound drift: the offset of the first minute against that of the last',
    limit: videoFramePeriodMs,
    goal: `within ${videoFramePeriodMs.toFixed(1)} ms`,
    readme: `within one video frame (${videoFramePeriodMs.toFixed(1)} ms)`,
  },
  memory: {
    row: 'memory: <process>',
    figure: "resident memory of each process: the last minute's median against the second minute's",
    limit: 0.05,
    goal: 'within 5 %',
  },
  framesSeen: {
    row: 'host frames seen by viewer',
    figure:
      "the host's frames the viewer saw (distinct, not black), over the seconds the host sent at 30 fps",
    limit: 0.999,
    goal: 'at least 99.9 %',
  },
  audioCycles: {
    row: 'audio cycles missed',
    figure:
      "audio cycles missed: the recorder's gaps, the server's missed and overrun cycles of the bridge and the recorder, cycles it skipped",
    limit: 0,
    goal: 'none',
  },
};

const number = (value) => (Number.isInteger(value) ? String(value) : value.toFixed(1));
const signed = (value) => (value > 0 ? `+${number(value)}` : number(value));

// A range in words: "33–67 ms", "0 skipped", "-24 to +106 ms".
function rangeText(range) {
  const { low, high, unit } = range;
  let words;
  if (range.judged === false) words = range.text;
  else if (low === high) words = `${number(low)} ${unit}`;
  else if (high === null) words = `at least ${number(low)} ${unit}`;
  else if (low === null) words = `at most ${number(high)} ${unit}`;
  else if (low < 0) words = `${signed(low)} to ${signed(high)} ${unit}`;
  else words = `${number(low)}–${number(high)} ${unit}`;
  return (range.prefix ?? '') + words;
}

// 'within design', 'outside design', or 'n/a' without a figure; null for a
// figure the design does not bound.
function judge(range, value) {
  if (range.judged === false) return null;
  if (value === null || value === undefined) return 'n/a';
  const inside = (range.low === null || value >= range.low) && (range.high === null || value <= range.high);
  return inside ? 'within design' : 'outside design';
}

// The design and the verdict of a summary row, from `values` (key -> the
// figure or null): a row is outside its design when one of its figures is,
// and 'n/a' when none of them was measured. Empty for a row with no range.
function designOf(row, values) {
  const ranges = summaryRanges.filter((range) => range.row === row);
  if (ranges.length === 0) return { design: '', verdict: '' };
  const verdicts = ranges.map((range) => judge(range, values[range.key])).filter((verdict) => verdict);
  const texts = [...new Set(ranges.map(rangeText))];
  const verdict = verdicts.includes('outside design')
    ? 'outside design'
    : verdicts.includes('within design')
      ? 'within design'
      : verdicts.length > 0
        ? 'n/a'
        : '';
  return { design: texts.join(', '), verdict };
}

// Every bounded figure with its value and range, for summary.json.
function designedFigures(values) {
  return Object.fromEntries(
    summaryRanges.map((range) => [
      range.key,
      {
        row: range.row,
        value: values[range.key] ?? null,
        design: rangeText(range),
        low: range.judged === false ? null : range.low,
        high: range.judged === false ? null : range.high,
        unit: range.unit ?? null,
        verdict: judge(range, values[range.key]),
        reason: range.reason,
      },
    ]),
  );
}

// The README's tables, as Markdown.
function summaryTable() {
  const rows = summaryRanges.map(
    (range) =>
      `| ${range.name} | ${range.row} | ${rangeText(range).replace(range.prefix ?? '', '')} | ${range.reason} |`,
  );
  return ['| Figure | Summary row | Design | Why |', '|---|---|---|---|', ...rows].join('\n');
}

function soakTable() {
  const rows = Object.values(soakGoals).map((goal) => `| ${goal.figure} | ${goal.readme ?? goal.goal} |`);
  return ['| Figure | Goal |', '|---|---|', ...rows].join('\n');
}

// Where each table stands in the README, between its two marker lines.
const readmeTables = [
  { name: 'designed ranges', table: summaryTable },
  { name: 'soak goals', table: soakTable },
];
const readmePath = path.join(__dirname, '..', '..', 'README.md');
const markers = (name) => [
  `<!-- ${name}: made by node host/machine/DesignedRanges.js --write-readme -->`,
  `<!-- end of ${name} -->`,
];

// The README's text between the markers of `name`, or null without them.
function readmeTable(readme, name) {
  const [begin, end] = markers(name);
  const from = readme.indexOf(begin);
  const to = readme.indexOf(end);
  if (from < 0 || to < from) return null;
  return readme.slice(from + begin.length, to).trim();
}

function writeReadme() {
  let readme = fs.readFileSync(readmePath, 'utf8');
  for (const { name, table } of readmeTables) {
    const [begin, end] = markers(name);
    if (readmeTable(readme, name) === null) throw new Error(`README.md has no "${begin}" ... "${end}"`);
    readme =
      readme.slice(0, readme.indexOf(begin) + begin.length) +
      `\n${table()}\n` +
      readme.slice(readme.indexOf(end));
  }
  fs.writeFileSync(readmePath, readme);
}

module.exports = {
  summaryRanges,
  soakGoals,
  rangeText,
  judge,
  designOf,
  designedFigures,
  readmeTables,
  readmePath,
  readmeTable,
  videoFramePeriodMs,
};

if (require.main === module) {
  if (process.argv[2] === '--write-readme') writeReadme();
  else for (const { table } of readmeTables) process.stdout.write(table() + '\n\n');
}
