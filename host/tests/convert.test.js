'use strict';
// The converters against a byte-by-byte model, on the sizes and placements
// that take each of their paths: whole 64-byte runs, a tail after them, a
// view at an odd offset, and outputs given or made.
const test = require('node:test');
const assert = require('node:assert');
const { bgraFromRgba, interleave } = require('../lib/index.js');

function modelBgra(rgba) {
  const out = new Uint8Array(rgba.length);
  for (let i = 0; i < rgba.length; i += 4) out.set([rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]], i);
  return out;
}

test('bgraFromRgba swaps R and B of every pixel, whatever the size and placement', () => {
  const cases = [
    { name: 'one pixel', bytes: 4, offset: 0 },
    { name: 'one 64-byte run', bytes: 64, offset: 0 },
    { name: 'a run and a tail', bytes: 64 * 3 + 12, offset: 0 },
    { name: 'a 720p frame', bytes: 1280 * 720 * 4, offset: 0 },
    { name: 'a view at an odd offset', bytes: 64 * 2 + 4, offset: 1 },
  ];
  for (const { name, bytes, offset } of cases) {
    const backing = new Uint8ClampedArray(bytes + offset).map((_, i) => (i * 131 + 7) & 0xff);
    const rgba = backing.subarray(offset);
    const expected = modelBgra(rgba);
    assert.deepStrictEqual(new Uint8Array(bgraFromRgba(rgba)), expected, `${name}, made`);
    const out = Buffer.alloc(bytes);
    assert.strictEqual(bgraFromRgba(rgba, out), out, `${name}: the output given is the one returned`);
    assert.deepStrictEqual(new Uint8Array(out), expected, `${name}, given`);
  }
});

test('interleave alternates the channels into the output given or a new one', () => {
  const left = Float32Array.of(0.5, -1, 0.25);
  const right = Float32Array.of(-0.5, 1, 0);
  assert.deepStrictEqual(interleave(left, right), Float32Array.of(0.5, -0.5, -1, 1, 0.25, 0));
  const out = new Float32Array(6);
  assert.strictEqual(interleave(left, right, out), out);
});

test('inputs and outputs of the wrong shape are refused with the codes of frames and audio', () => {
  const refused = [
    { call: () => bgraFromRgba(new Uint8Array(6)), code: 'ERR_OSTREL_INVALID_FRAME' },
    { call: () => bgraFromRgba(new Float32Array(4)), code: 'ERR_OSTREL_INVALID_FRAME' },
    { call: () => bgraFromRgba(new Uint8Array(8), Buffer.alloc(4)), code: 'ERR_OSTREL_INVALID_FRAME' },
    { call: () => interleave(new Float32Array(2), new Float32Array(3)), code: 'ERR_OSTREL_INVALID_AUDIO' },
    {
      call: () => interleave(new Float32Array(2), new Float32Array(2), new Float32Array(3)),
      code: 'ERR_OSTREL_INVALID_AUDIO',
    },
    { call: () => interleave([0], [0]), code: 'ERR_OSTREL_INVALID_AUDIO' },
  ];
  for (const { call, code } of refused) assert.throws(call, { code });
});
