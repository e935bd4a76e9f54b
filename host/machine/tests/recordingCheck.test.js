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

// 1,000 silent frames, then program frames [0, 14,400): three markers.
function recording() {
  const program = tone.toneBlock(0, 3 * tone.markerEvery, 123456789n);
  const samples = new Float32Array(2 * 1000 + program.length);
  samples.set(program, 2 * 1000);
  return samples;
}

const cases = [
  { name: 'the tone as written', change: () => {}, expect: { markers: 3, differing: 0, discontinuities: 0 } },
  {
    name: 'one sample changed',
    change: (s) => (s[2 * (1000 + 700) + 1] *= 0.5),
    expect: { markers: 3, differing: 1, discontinuities: 0 },
  },
  {
    name: 'a silent stretch (a missed cycle)',
    change: (s) => s.fill(0, 2 * (1000 + 5000), 2 * (1000 + 6024)),
    expect: { markers: 3, differing: 0, discontinuities: 0 },
  },
  {
    name: 'the program jumping back 160 frames',
    change: (s) => s.copyWithin(2 * (1000 + 2000), 2 * (1000 + 1840), 2 * (1000 + 3000)),
    expect: { markers: 3, differing: 0, discontinuities: 1 },
  },
];

for (const { name, change, expect } of cases) {
  test(`recording check: ${name}`, (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-recording-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const samples = recording();
    change(samples);
    const file = path.join(folder, 'recording.wav');
    writeFloatWav(file, samples);
    const result = checkRecording(file);
    assert.deepStrictEqual(
      { markers: result.markers, differing: result.differing, discontinuities: result.discontinuities },
      expect,
    );
    assert.ok(result.compared > 5000, JSON.stringify(result));
  });
}
