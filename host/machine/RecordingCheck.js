'use strict';
// The recorder's WAV file against the host's tone: from each marker on, the
// recorded frames must be the program's frames at the marker's position
// onwards, bit for bit (the loopback is bit-exact). A stretch of silence (a
// cycle the recorder missed, or a moment the device had nothing to play)
// or a jump in the program ends the comparison until the next marker, which
// places the program again.
const fs = require('node:fs');
const tone = require('../lib/testing/tone.js');

// The interleaved float samples of an IEEE-float stereo WAV file.
function readFloatWav(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE')
    throw new Error(`${file} is not a WAV file`);
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ')
      format = {
        type: bytes.readUInt16LE(at + 8),
        channels: bytes.readUInt16LE(at + 10),
        bits: bytes.readUInt16LE(at + 22),
      };
    if (id === 'data') {
      if (!format || format.type !== 3 || format.channels !== 2 || format.bits !== 32)
        throw new Error(`${file} is not 32-bit float stereo`);
      const data = bytes.subarray(at + 8, at + 8 + size);
      return new Float32Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file} has no data`);
}

const part = (sample) => Math.round(sample * 65536);
// Every value the tone holds: a period of its 440 Hz and a beep's length.
const toneValues = new Set(
  Array.from({ length: tone.periodFrames + tone.beepFrames }, (_, i) =>
    tone.toneSample(i < tone.periodFrames ? i : tone.beepStart + i - tone.periodFrames),
  ),
);
const levelSliceFrames = require('../lib/programShape.json').microphone.sampleRate / 10; // 100 ms

// The RMS level of each 100 ms of the recording, both channels together.
function levelSlices(samples) {
  const levels = [];
  for (let start = 0; start < samples.length; start += 2 * levelSliceFrames) {
    const end = Math.min(samples.length, start + 2 * levelSliceFrames);
    let squares = 0;
    for (let i = start; i < end; ++i) squares += samples[i] * samples[i];
    levels.push(Math.sqrt(squares / (end - start)));
  }
  return levels;
}

// { markers, compared, differing, firstDifference, discontinuities } over
// the file. A frame of the tone from another position than expected is a
// discontinuity (audio skipped or repeated on its way), reported apart from
// frames whose samples the tone never holds, which differ. Given `series`,
// it receives where in the recording things happened, for a look over time:
// `frames`, `levels` (RMS per 100 ms, `sliceFrames` each) and the frame
// indices of the `gaps` (silence amid the tone) and the `jumps`.
function checkRecording(file, series = null) {
  const samples = readFloatWav(file);
  const frames = samples.length / 2;
  if (series) Object.assign(series, { frames, sliceFrames: levelSliceFrames, levels: levelSlices(samples) });
  series ??= {};
  series.gaps = [];
  series.jumps = [];
  // A silence is a gap once the tone comes back: the one after its end is none.
  let silenceAt = null;
  const result = { markers: 0, compared: 0, differing: 0, firstDifference: null, discontinuities: 0 };
  let position = null; // program position of the current frame, null between a gap and a marker
  for (let i = 0; i < frames; ++i) {
    const left = samples[2 * i];
    const right = samples[2 * i + 1];
    if (left === 1 && right === -1 && i + 3 < frames) {
      position = part(samples[2 * i + 2]) * 65536 + part(samples[2 * i + 3]);
      ++result.markers;
      if (silenceAt !== null) series.gaps.push(silenceAt);
      silenceAt = null;
      i += tone.markerFrames - 1; // the marker's own frames carry its write time
      position += tone.markerFrames;
      continue;
    }
    if (position === null) continue;
    const expected = position % tone.markerEvery < tone.markerFrames ? null : tone.toneSample(position);
    // Silence where the tone is not at a zero crossing: a gap.
    if (left === 0 && right === 0 && expected !== 0) {
      silenceAt = i;
      position = null;
      continue;
    }
    if (expected !== null && (left !== expected || right !== expected)) {
      if (left === right && toneValues.has(left)) {
        // The tone from another position: audio skipped or played twice.
        ++result.discontinuities;
        series.jumps.push(i);
        position = null;
        continue;
      }
      ++result.differing;
      result.firstDifference ??= { frame: i, position, left, right, expected };
    }
    if (expected !== null) ++result.compared;
    ++position;
  }
  return result;
}

module.exports = { checkRecording, readFloatWav, levelSliceFrames };
