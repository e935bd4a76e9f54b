'use strict';
// Picture-to-sound from content: each beep beside the flash nearest to it.
const test = require('node:test');
const assert = require('node:assert');
const { FramesLog, flashToBeep } = require('../RunFigures.js');

const ms = 1e6;
const second = 1e9;

test('a flash is counted once however often the camera sends it again', () => {
  const log = new FramesLog('/nonexistent');
  const frames = [false, true, true, false, true, false, false, true];
  frames.forEach((flash, index) =>
    log.add({
      index,
      flash,
      black: false,
      deliveryTime: index * 33 * ms,
      presentationTime: 0,
      delivery: 'unstamped',
    }),
  );
  assert.deepStrictEqual(
    log.flashes.map((flash) => flash.deliveryTime / ms),
    [33, 132, 231],
  );
});

const cases = [
  {
    name: 'every flash with its beep, sound 20 ms later',
    flashes: [0.5, 1.5, 2.5],
    beeps: [0.52, 1.52, 2.52],
    offsets: [20, 20, 20],
  },
  {
    name: 'sound earlier, and a flash the viewer missed',
    flashes: [0.5, 2.5],
    beeps: [0.49, 1.49, 2.49],
    offsets: [-10, -10],
  },
  { name: 'a beep more than half a second from every flash', flashes: [0.5], beeps: [1.2], offsets: [] },
  { name: 'nothing seen', flashes: [], beeps: [0.5], offsets: [] },
];

for (const { name, flashes, beeps, offsets } of cases) {
  test(`flash to beep: ${name}`, () => {
    const result = flashToBeep(
      flashes.map((time) => ({ deliveryTime: 100 * second + time * second })),
      beeps.map((time) => ({ arrival: 100 * second + time * second })),
    );
    assert.deepStrictEqual(
      result.pairs.map((pair) => Math.round(pair.offsetMs)),
      offsets,
    );
    assert.strictEqual(result.medianMs === null ? null : Math.round(result.medianMs), offsets[0] ?? null);
  });
}
