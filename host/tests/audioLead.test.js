'use strict';
// The audio lead keeping against a model of the bridge's staging ring on a
// clock that moves only when the test moves it: the ring plays 48 frames a
// millisecond from the moment a block lands in it empty, skips back to
// 2,048 frames when more than 4,096 wait, and refuses what would not fit.
const test = require('node:test');
const assert = require('node:assert');
const { AudioLeadKeeper, defaultAudioLeadFrames } = require('../lib/audioLead.js');

const framesPerMs = 48;
const block = 1600; // a video frame's worth, every 33.33 ms

// The ring as the bridge keeps it, pulled 512 frames at a time on the device's cycles.
class RingModel {
  constructor() {
    this.fill = 0;
    this.nextPull = 0;
    this.silentFrames = 0; // played while empty inside the program
    this.started = false;
  }
  advance(to) {
    for (; this.nextPull <= to; this.nextPull += 512 / framesPerMs) {
      if (this.fill > 4096) this.fill = 2048;
      const taken = Math.min(this.fill, 512);
      if (this.started) this.silentFrames += 512 - taken;
      this.fill -= taken;
    }
  }
  push(frames) {
    if (this.fill + frames > 16384) return false;
    this.fill += frames;
    this.started = true;
    return true;
  }
}

// A host writing `blocks` blocks by the clock through the keeper into the
// ring; `late(n)` is how late block n's write comes (ms), `stalled(t)` says
// whether the bridge is stopped at time t (nothing read, nothing played);
// what a stopped bridge was sent it reads when it resumes.
function run({ blocks, late = () => 0, stalled = () => false, leadFrames = defaultAudioLeadFrames }) {
  let time = 0;
  const keeper = new AudioLeadKeeper({ leadFrames, now: () => time });
  const ring = new RingModel();
  const pipe = []; // frames written, not yet read by the bridge
  const margins = []; // the ring's fill just before each block lands, after the keeping
  const readPipe = () => {
    while (pipe.length > 0 && !stalled(time)) {
      const frames = pipe.shift();
      margins.push(ring.fill);
      keeper.acknowledged(frames, ring.push(frames));
    }
  };
  for (let n = 0; n < blocks; ++n) {
    const due = (n * 1000) / 30 + late(n);
    for (; time < due; time = Math.min(due, time + 1)) {
      if (!stalled(time)) ring.advance(time);
      readPipe();
    }
    const { silenceFrames, dropFrames } = keeper.planWrite(block);
    assert.ok(dropFrames < block);
    const frames = silenceFrames + block - dropFrames;
    keeper.written(frames);
    pipe.push(frames);
    readPipe();
  }
  return { keeper, ring, margins };
}

const lastSecond = (margins) => margins.slice(-30);

test('the lead is built once at the start and kept while the host writes on time', () => {
  const { keeper, ring, margins } = run({ blocks: 300 });
  assert.strictEqual(keeper.paddedFrames, defaultAudioLeadFrames);
  assert.strictEqual(keeper.droppedFrames, 0);
  assert.strictEqual(ring.silentFrames, 0);
  for (const margin of lastSecond(margins))
    assert.ok(Math.abs(margin - defaultAudioLeadFrames) <= 512, `margin ${margin}`);
});

test('after a disturbance the ring waits the lead again within a second, whatever moved it', () => {
  const cases = [
    // The host itself held up longer than the lead: the ring runs dry.
    { name: 'host late by 100 ms once', late: (n) => (n >= 60 && n < 63 ? 100 - (n - 60) * 33.3 : 0) },
    // The bridge stopped for 100 ms: nothing read, nothing played, then all at once.
    { name: 'bridge stopped 100 ms', stalled: (t) => t >= 2000 && t < 2100 },
    { name: 'bridge stopped 300 ms', stalled: (t) => t >= 2000 && t < 2300 },
    // Long enough that the blocks sent meanwhile overfill the ring: some are refused.
    { name: 'bridge stopped 500 ms', stalled: (t) => t >= 2000 && t < 2500 },
    // A burst from a host that caught up after a stall of its own: more than 4,096 wait, the ring skips.
    { name: 'host wrote 200 ms of blocks at once', late: (n) => (n >= 60 && n < 66 ? (66 - n) * 33.3 : 0) },
  ];
  for (const { name, late, stalled } of cases) {
    const { keeper, ring, margins } = run({ blocks: 150, late, stalled });
    // Within a cycle of the lead (where the next pull falls) for the last second of the five.
    for (const margin of lastSecond(margins))
      assert.ok(
        Math.abs(margin - defaultAudioLeadFrames) <= 512 + 128,
        `${name}: margin ${margin} (padded ${keeper.paddedFrames}, dropped ${keeper.droppedFrames})`,
      );
    assert.ok(ring.silentFrames > 0 || keeper.droppedFrames > 0, name);
  }
});

test('a block now and then written early costs nothing', () => {
  const { keeper } = run({ blocks: 300, late: (n) => (n % 20 === 7 ? -10 : 0) });
  assert.strictEqual(keeper.droppedFrames, 0);
  assert.strictEqual(keeper.paddedFrames, defaultAudioLeadFrames);
});

test('a lead outside 0 to 4,096 frames is refused', () => {
  for (const leadFrames of [-1, 4097, 1.5, '1024'])
    assert.throws(() => new AudioLeadKeeper({ leadFrames }), RangeError, String(leadFrames));
});
