'use strict';
// The frame stamp of the machine's tools, in row 0 from pixel 0 on, one bit
// per pixel, most significant bit first: magic 0x4F535452 (32 bits),
// sequence (64), host time in ns (64, CLOCK_MONOTONIC) and the low 32 bits of
// XXH3-64 over sequence and host time as 16 big-endian bytes (32). A 1 is a
// white pixel, a 0 a black one, alpha 255.
const { xxh3of16 } = require('./xxh3.js');

const frameStampMagic = 0x4f535452n;
const frameStampPixels = 32 + 64 + 64 + 32;
const darkLimit = 64;
const brightLimit = 191;

function checkValue(sequence, hostTime) {
  const bytes = Buffer.alloc(16);
  bytes.writeBigUInt64BE(sequence, 0);
  bytes.writeBigUInt64BE(hostTime, 8);
  return xxh3of16(bytes) & 0xffffffffn;
}

// The host clock in ns. Node's hrtime is CLOCK_MONOTONIC on Linux and the
// host clock (mach_absolute_time) on macOS, the clock of every process.
function hostTimeNow() {
  return process.hrtime.bigint();
}

// Writes the stamp into the first 192 pixels of `frame` (BGRA bytes).
function encodeFrameStamp({ sequence, hostTime }, frame) {
  let offset = 0;
  const write = (value, bits) => {
    for (let bit = BigInt(bits - 1); bit >= 0n; --bit) {
      const level = (value >> bit) & 1n ? 255 : 0;
      frame[offset] = level;
      frame[offset + 1] = level;
      frame[offset + 2] = level;
      frame[offset + 3] = 255;
      offset += 4;
    }
  };
  const seq = BigInt.asUintN(64, BigInt(sequence));
  const time = BigInt.asUintN(64, BigInt(hostTime));
  write(frameStampMagic, 32);
  write(seq, 64);
  write(time, 64);
  write(checkValue(seq, time), 32);
}

// { sequence, hostTime } as BigInts from row 0 of `frame`, or null when it
// carries no valid stamp.
function decodeFrameStamp(frame) {
  if (frame.length < frameStampPixels * 4) return null;
  let offset = 0;
  let valid = true;
  const read = (bits) => {
    let value = 0n;
    for (let i = 0; i < bits; ++i, offset += 4) {
      let ones = 0;
      for (let channel = 0; channel < 3; ++channel) {
        const level = frame[offset + channel];
        if (level > brightLimit) ++ones;
        else if (level >= darkLimit) valid = false;
      }
      if (ones !== 0 && ones !== 3) valid = false;
      value = (value << 1n) | (ones === 3 ? 1n : 0n);
    }
    return value;
  };
  if (read(32) !== frameStampMagic || !valid) return null;
  const sequence = read(64);
  const hostTime = read(64);
  const check = read(32);
  if (!valid || check !== checkValue(sequence, hostTime)) return null;
  return { sequence, hostTime };
}

module.exports = { encodeFrameStamp, decodeFrameStamp, hostTimeNow, frameStampPixels };
