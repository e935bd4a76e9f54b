'use strict';
// XXH3-64 (seed 0) of exactly 16 bytes: the one input size the frame stamp's
// check value needs, so that a JavaScript host needs no native hashing
// module. Bit for bit the library's XXH3_64bits for that length.
const mask = (1n << 64n) - 1n;
// Bytes 24 to 55 of XXH3's default secret, as four little-endian words.
const secret = Buffer.from([
  0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f, 0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a,
  0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21, 0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e,
]);
const bitflip1 = secret.readBigUInt64LE(0) ^ secret.readBigUInt64LE(8);
const bitflip2 = secret.readBigUInt64LE(16) ^ secret.readBigUInt64LE(24);

function swap64(value) {
  const bytes = Buffer.alloc(8);
  bytes.writeBigUInt64LE(value);
  return bytes.readBigUInt64BE();
}

function xxh3of16(bytes) {
  const low = bytes.readBigUInt64LE(0) ^ bitflip1;
  const high = bytes.readBigUInt64LE(8) ^ bitflip2;
  const product = low * high;
  const fold = (product & mask) ^ (product >> 64n);
  let h = (16n + swap64(low) + high + fold) & mask;
  h ^= h >> 37n;
  h = (h * 0x165667919e3779f9n) & mask;
  h ^= h >> 32n;
  return h;
}

module.exports = { xxh3of16 };
