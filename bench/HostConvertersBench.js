#!/usr/bin/env node
'use strict';
// The host library's converters beside a plain copy of the same bytes in the
// same run: bgraFromRgba of one program frame against Buffer.copy of it,
// and interleave of 1/30 s of stereo against copying the interleaved bytes.
// Medians of 15 rounds of 200 calls each; the ratio is what counts.
const { bgraFromRgba, interleave, packet } = require('../host/lib/index.js');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function perCall(body, calls = 200, rounds = 15) {
  for (let i = 0; i < calls; ++i) body(); // warm the code up
  const times = [];
  for (let round = 0; round < rounds; ++round) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; ++i) body();
    times.push(Number(process.hrtime.bigint() - start) / calls);
  }
  return median(times);
}

function row(name, converter, baseline) {
  const ratio = converter / baseline;
  console.log(
    `${name.padEnd(34)} ${(converter / 1000).toFixed(1).padStart(8)} us   copy ${(baseline / 1000).toFixed(1).padStart(7)} us   ratio ${ratio.toFixed(2)}`,
  );
}

const rgba = new Uint8ClampedArray(packet.videoFrameBytes).map((_, i) => i & 0xff);
const bgra = Buffer.alloc(packet.videoFrameBytes);
const source = Buffer.from(rgba.buffer);
const copy = Buffer.alloc(packet.videoFrameBytes);
row(
  'bgraFromRgba, one 720p frame',
  perCall(() => bgraFromRgba(rgba, bgra)),
  perCall(() => source.copy(copy)),
);

const left = new Float32Array(1600).map((_, i) => Math.sin(i));
const right = new Float32Array(1600).map((_, i) => Math.cos(i));
const stereo = new Float32Array(3200);
const stereoBytes = Buffer.from(stereo.buffer);
const stereoCopy = Buffer.alloc(stereoBytes.length);
row(
  'interleave, 1,600 stereo frames',
  perCall(() => interleave(left, right, stereo), 2000),
  perCall(() => stereoBytes.copy(stereoCopy), 2000),
);
