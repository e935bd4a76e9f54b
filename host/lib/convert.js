'use strict';
// What hosts hold, in what the bridge takes: a canvas's RGBA pixels (an
// ImageData's data) as BGRA, and one Float32Array per channel as
// interleaved stereo. Given an output buffer, neither allocates.
const os = require('node:os');
const { OstrelError, codes } = require('./errors.js');

const littleEndian = os.endianness() === 'LE';

function isBytes(value) {
  return value instanceof Uint8Array || value instanceof Uint8ClampedArray;
}

function words(bytes) {
  return bytes.byteOffset % 4 === 0 ? new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4) : null;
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
  const from = littleEndian && words(rgba);
  const to = from && words(target);
  if (from && to) {
    // One 32-bit word a pixel: R and B trade places, G and A stay.
    for (let i = 0; i < from.length; ++i) {
      const pixel = from[i];
      to[i] = (pixel & 0xff00ff00) | ((pixel & 0xff) << 16) | ((pixel >>> 16) & 0xff);
    }
    return target;
  }
  for (let i = 0; i < rgba.byteLength; i += 4) {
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
    throw new OstrelError(codes.invalidAudio, `interleave needs a Float32Array of ${left.length * 2} samples`);
  }
  for (let i = 0, j = 0; i < left.length; ++i, j += 2) {
    target[j] = left[i];
    target[j + 1] = right[i];
  }
  return target;
}

module.exports = { bgraFromRgba, interleave };
