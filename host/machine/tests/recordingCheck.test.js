'use strict';
// The recording check on small WAV files made here from the host's tone:
// what passes, what differs, what is only a gap or a jump in the program.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tone = require('../../lib/testing/tone.js');
const { checkRecording } = require('../RecordingCheck.js');

// A 32-bit float stereo WAV file of `samples`, as the recorder writes it.
function writeFloatWav(file, samples) {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20); // IEEE float
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(48000 * 8, 28);
  header.writeUInt16LE(8, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

// 1,000 silent frames, then program frames [0, `frames`) (by default
// 14,400: three markers), then 2,000 silent frames, the tone's end.
function recording(frames = 3 * tone.markerEvery) {
  const program = tone.toneBlock(0, frames, 123456789n);
  const samples = new Float32Array(2 * 1000 + program.length + 2 * 2000);
  samples.set(program, 2 * 1000);
  return samples;
}

// `gaps` and `jumps`: the frames in the recording where the comparison
// stopped; the silence after the tone's end is no gap.
const cases = [
  {
    name: 'the tone as written',
    change: () => {},
    expect: { markers: 3, differing: 0, discontinuities: 0 },
    gaps: [],
    jumps: [],
  },
  {
    name: 'the tone with its beep half a second in',
    frames: tone.beepStart + tone.beepFrames + tone.markerEvery,
    change: () => {},
    expect: { markers: 7, differing: 0, discontinuities: 0 },
    gaps: [],
    jumps: [],
  },
  {
    name: 'one sample changed',
    change: (s) => (s[2 * (1000 + 700) + 1] *= 0.5),
    expect: { markers: 3, differing: 1, discontinuities: 0 },
    gaps: [],
    jumps: [],
  },
  {
    name: 'a silent stretch (a missed cycle)',
    change: (s) => s.fill(0, 2 * (1000 + 5000), 2 * (1000 + 6024)),
    expect: { markers: 3, differing: 0, discontinuities: 0 },
    gaps: [1000 + 5000],
    jumps: [],
  },
  {
    name: 'the program jumping back 160 frames',
    change: (s) => s.copyWithin(2 * (1000 + 2000), 2 * (1000 + 1840), 2 * (1000 + 3000)),
    expect: { markers: 3, differing: 0, discontinuities: 1 },
    gaps: [],
    jumps: [1000 + 2000],
  },
];

for (const { name, frames, change, expect, gaps, jumps } of cases) {
  test(`recording check: ${name}`, (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-recording-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const samples = recording(frames);
    change(samples);
    const file = path.join(folder, 'recording.wav');
    writeFloatWav(file, samples);
    const series = {};
    const result = checkRecording(file, series);
    assert.deepStrictEqual({ gaps: series.gaps, jumps: series.jumps }, { gaps, jumps });
    assert.strictEqual(series.levels.length, Math.ceil(samples.length / 2 / 4800));
    assert.deepStrictEqual(
      { markers: result.markers, differing: result.differing, discontinuities: result.discontinuities },
      expect,
    );
    assert.ok(result.compared > 5000, JSON.stringify(result));
  });
}
