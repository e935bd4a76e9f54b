'use strict';
// What hosts hold, in what the bridge takes: a canvas's RGBA pixels (an
// ImageData's data) as BGRA, and one Float32Array per channel as
// interleaved stereo. Given an output buffer, neither allocates.
const os = require('node:os');
const { OstrelError, codes } = require('./errors.js');

const littleEndian = os.endianness() === 'LE';

// The byte swap as WebAssembly SIMD: one 16-byte shuffle swaps R and B of
// four pixels at once, 64 bytes a loop, in place over [start, end) of its
// own memory (end - start a multiple of 64). Plain JavaScript does a 720p
// frame at about six times a copy of its bytes; this, with the copy in and
// the copy out, at under three. Hand-assembled: the module is 96 bytes.
function simdSwapper() {
  if (!littleEndian || typeof WebAssembly !== 'object') return null;
  const lanes = [2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15];
  const load = (offset) => [0x20, 0x00, 0xfd, 0x00, 0x04, offset]; // v128.load align 16
  const swapAt = (offset) => [
    0x20,
    0x00,
    ...load(offset),
    ...load(offset),
    0xfd,
    0x0d,
    ...lanes, // i8x16.shuffle
    0xfd,
    0x0b,
    0x04,
    offset, // v128.store
  ];
  const body = [
    0x00, // no locals
    0x03,
    0x40, // loop
    ...swapAt(0),
    ...swapAt(16),
    ...swapAt(32),
    ...swapAt(48),
    0x20,
    0x00,
    0x41,
    0xc0,
    0x00,
    0x6a,
    0x21,
    0x00, // start += 64
    0x20,
    0x00,
    0x20,
    0x01,
    0x49,
    0x0d,
    0x00, // br_if start < end
    0x0b,
    0x0b,
  ];
  const section = (id, bytes) => [id, ...leb(bytes.length), ...bytes];
  const module = Uint8Array.from([
    0x00,
    0x61,
    0x73,
    0x6d,
    0x01,
    0x00,
    0x00,
    0x00,
    ...section(1, [0x01, 0x60, 0x02, 0x7f, 0x7f, 0x00]), // (i32, i32) -> ()
    ...section(3, [0x01, 0x00]),
    ...section(5, [0x01, 0x00, 0x01]), // one memory, one page to start with
    ...section(7, [
      0x02,
      0x06,
      ...Buffer.from('memory'),
      0x02,
      0x00,
      0x04,
      ...Buffer.from('swap'),
      0x00,
      0x00,
    ]),
    ...section(10, [0x01, ...leb(body.length), ...body]),
  ]);
  try {
    return new WebAssembly.Instance(new WebAssembly.Module(module)).exports;
  } catch {
    return null; // no SIMD here: the word loop below serves
  }
}

function leb(value) {
  const bytes = [];
  do {
    let byte = value & 0x7f;
    value >>>= 7;
    if (value !== 0) byte |= 0x80;
    bytes.push(byte);
  } while (value !== 0);
  return bytes;
}

let swapper;

// Swaps the whole multiple of 64 bytes at the front of `rgba` into `target`
// through the module's memory; returns how many bytes it did (0 without it).
function swapWithSimd(rgba, target) {
  if (swapper === undefined) swapper = simdSwapper();
  const length = rgba.byteLength - (rgba.byteLength % 64);
  if (!swapper || length === 0) return 0;
  const { memory, swap } = swapper;
  if (memory.buffer.byteLength < length) memory.grow(Math.ceil((length - memory.buffer.byteLength) / 65536));
  const staged = new Uint8Array(memory.buffer, 0, length);
  staged.set(rgba.subarray(0, length));
  swap(0, length);
  target.set(staged);
  return length;
}

function isBytes(value) {
  return value instanceof Uint8Array || value instanceof Uint8ClampedArray;
}

function words(bytes) {
  return bytes.byteOffset % 4 === 0
    ? new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4)
    : null;
}

// RGBA to BGRA (or back: the same swap of the first and third byte of each
// pixel), into `out` (a new Buffer when absent); returns `out`.
function bgraFromRgba(rgba, out) {
  if (!isBytes(rgba) || rgba.byteLength % 4 !== 0) {
    throw new OstrelError(codes.invalidFrame, 'bgraFromRgba expects RGBA bytes, four per pixel');
  }
  const target = out ?? Buffer.allocUnsafe(rgba.byteLength);
  if (!isBytes(target) || target.byteLength !== rgba.byteLength) {
    throw new OstrelError(codes.invalidFrame, `bgraFromRgba needs an output of ${rgba.byteLength} bytes`);
  }
  const done = swapWithSimd(rgba, target);
  if (done === rgba.byteLength) return target;
  const from = littleEndian && done === 0 && words(rgba);
  const to = from && words(target);
  if (from && to) {
    // One 32-bit word a pixel: R and B trade places, G and A stay.
    for (let i = 0; i < from.length; ++i) {
      const pixel = from[i];
      to[i] = (pixel & 0xff00ff00) | ((pixel & 0xff) << 16) | ((pixel >>> 16) & 0xff);
    }
    return target;
  }
  for (let i = done; i < rgba.byteLength; i += 4) {
    const red = rgba[i];
    target[i] = rgba[i + 2];
    target[i + 1] = rgba[i + 1];
    target[i + 2] = red;
    target[i + 3] = rgba[i + 3];
  }
  return target;
}

// Two channels of equal length as interleaved stereo, into `out` (a new
// Float32Array when absent); returns `out`.
function interleave(left, right, out) {
  if (!(left instanceof Float32Array) || !(right instanceof Float32Array) || left.length !== right.length) {
    throw new OstrelError(codes.invalidAudio, 'interleave expects two Float32Arrays of the same length');
  }
  const target = out ?? new Float32Array(left.length * 2);
  if (!(target instanceof Float32Array) || target.length !== left.length * 2) {
    throw new OstrelError(
      codes.invalidAudio,
      `interleave needs a Float32Array of ${left.length * 2} samples`,
    );
  }
  for (let i = 0, j = 0; i < left.length; ++i, j += 2) {
    target[j] = left[i];
    target[j + 1] = right[i];
  }
  return target;
}

module.exports = { bgraFromRgba, interleave };
