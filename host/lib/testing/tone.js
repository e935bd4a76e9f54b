'use strict';
// A 440 Hz tone at a quarter of full scale, both channels alike, with a
// marker every 4,800 frames (0.1 s at 48 kHz) in place of four of its frames,
// and once a second, half a second into it, a beep: a video frame's worth
// (1,600 frames) of 1 kHz at half of full scale, heard with the picture's
// flash (testPattern.js) that the frame written with it carries. The beep is
// louder than the tone ever gets, so a recorder finds it from the level alone.
// Every sample is a function of its program position only: 440 Hz repeats
// exactly every sample rate / gcd(sample rate, 440) frames (1,200 at 48 kHz),
// 1 kHz every 48, so one period of each is computed once and indexed by
// position, and the same position always gives the same float.
//
// The marker (four stereo frames, read by the machine's recorder):
//   frame 0   left +1.0, right -1.0 (a tone below full scale never holds these)
//   frame 1   bits 31..16 and 15..0 of the marker's program position
//   frame 2   bits 63..48 and 47..32 of the host time (ns) of the write
//   frame 3   bits 31..16 and 15..0 of that host time
// Each 16-bit part n is the sample n / 65536, exact in 32-bit float.
const { audioSampleRate } = require('../packet.js');
const { hostTimeNow } = require('./frameStamp.js');

const toneFrequency = 440;
const toneLevel = 0.25;
const greatestCommonDivisor = (a, b) => (b === 0 ? a : greatestCommonDivisor(b, a % b));
const periodFrames = audioSampleRate / greatestCommonDivisor(audioSampleRate, toneFrequency);
const markerEvery = 4800;
const markerFrames = 4;

const beepFrequency = 1000;
const beepLevel = 0.5;
const beepEvery = audioSampleRate;
const beepStart = audioSampleRate / 2;
const beepFrames = audioSampleRate / 30;
const beepPeriodFrames = audioSampleRate / greatestCommonDivisor(audioSampleRate, beepFrequency);

const onePeriod = (frequency, level, frames) =>
  Float32Array.from({ length: frames }, (_, i) =>
    Math.fround(level * Math.sin((2 * Math.PI * frequency * i) / audioSampleRate)),
  );
const period = onePeriod(toneFrequency, toneLevel, periodFrames);
const beepPeriod = onePeriod(beepFrequency, beepLevel, beepPeriodFrames);

// Whether program position `position` (a Number) lies in a beep.
function inBeep(position) {
  const inSecond = position % beepEvery;
  return inSecond >= beepStart && inSecond < beepStart + beepFrames;
}

function toneSample(position) {
  const at = Number(position);
  return inBeep(at) ? beepPeriod[at % beepPeriodFrames] : period[at % periodFrames];
}

// The marker's 8 samples for `position` and `hostTime` (BigInt ns).
function markerSamples(position, hostTime) {
  const part = (value, shift) => Number((BigInt(value) >> BigInt(shift)) & 0xffffn) / 65536;
  const pos = BigInt.asUintN(32, BigInt(position));
  const time = BigInt.asUintN(64, BigInt(hostTime));
  return Float32Array.of(
    1,
    -1,
    part(pos, 16),
    part(pos, 0),
    part(time, 48),
    part(time, 32),
    part(time, 16),
    part(time, 0),
  );
}

// Frames [first, first + count) of the program audio, interleaved stereo.
// Markers take `hostTime` (now, when not given).
function toneBlock(first, count, hostTime = hostTimeNow()) {
  const samples = new Float32Array(count * 2);
  let index = first % periodFrames;
  for (let i = 0; i < count; ++i) {
    const sample = inBeep(first + i) ? beepPeriod[(first + i) % beepPeriodFrames] : period[index];
    samples[2 * i] = sample;
    samples[2 * i + 1] = sample;
    if (++index === periodFrames) index = 0;
  }
  // Markers that start in this block or started before it and reach into it.
  const end = first + count;
  for (let start = Math.floor(first / markerEvery) * markerEvery; start < end; start += markerEvery) {
    if (start + markerFrames <= first) continue;
    const marker = markerSamples(start, hostTime);
    for (let frame = Math.max(start, first); frame < Math.min(start + markerFrames, end); ++frame) {
      samples[2 * (frame - first)] = marker[2 * (frame - start)];
      samples[2 * (frame - first) + 1] = marker[2 * (frame - start) + 1];
    }
  }
  return samples;
}

module.exports = {
  toneBlock,
  toneSample,
  markerSamples,
  markerEvery,
  markerFrames,
  periodFrames,
  beepEvery,
  beepStart,
  beepFrames,
};
