'use strict';
// Keeps the audio waiting in the bridge's staging ring at the lead the host
// means, from what the library knows: what it wrote, when each block was
// acknowledged, and which were refused. The bridge plays its ring at the
// device's pace (48,000 frames a second) from the moment a block lands in an
// empty ring, so the ring's fill at any time follows from the frames
// acknowledged since it last ran dry. Three things move the delay for good
// unless someone puts it back: the ring running dry (a host or a bridge held
// up longer than the lead: the program then plays on later by the gap), the
// ring skipping back to 2,048 frames when more than 4,096 wait, and a block
// refused because the ring was full. This model follows all three and says,
// before each block is written, how much silence to put before it (the ring
// ran dry, or less than the lead has waited for a while: the lead is
// rebuilt) or how many of its first frames to leave out (more than the lead
// has waited for a while: the surplus is dropped).
//
// Its one uncertainty is where the device's cycle falls: the ring's first
// pull after a block lands comes up to one cycle (512 frames, 10.7 ms) after
// the acknowledgement, at the start of a run as after the ring ran dry, so
// the delay it keeps is the lead plus 0 to 10.7 ms, the same for the whole
// of one stretch between two dry spells.
const { audioSampleRate } = require('./packet.js');

// 1,024 frames (21.3 ms): more than a video frame's write holds the bridge
// up and more than the stalls of a thread on these machines in most minutes,
// while the delay it adds stays under a frame period.
const defaultAudioLeadFrames = 1024;
// The ring's own limits (the bridge's staging ring).
const ringLargestBacklog = 4096;
const ringBacklogAfterSkip = 2048;
// The device pulls from the ring once a cycle.
const cycleMs = (512 * 1000) / audioSampleRate;
// A surplus or a shortfall is put right only once it has stood this long:
// the least that waited over that time is the surplus, the most the
// shortfall, so a block the host writes early or late now and then changes
// nothing ...
const settleMs = 250;
// ... and only when it is more than this (2.7 ms): smaller ones come and go
// with the host's own pacing.
const toleranceFrames = 128;

class AudioLeadKeeper {
  constructor({ leadFrames = defaultAudioLeadFrames, now = () => performance.now() } = {}) {
    if (!(Number.isInteger(leadFrames) && leadFrames >= 0 && leadFrames <= ringLargestBacklog))
      throw new RangeError(`The audio lead must be a whole number of frames from 0 to ${ringLargestBacklog}`);
    this.leadFrames = leadFrames;
    this.now = now;
    this.anchorAt = null; // when the ring last began to play from empty, ms; null: it is empty
    this.framesSinceAnchor = 0; // frames accepted since then
    this.inFlight = 0; // frames written, not yet acknowledged
    this.windowStart = null;
    this.windowLeast = Infinity;
    this.windowMost = -Infinity;
    this.paddedFrames = 0;
    this.droppedFrames = 0;
    this.dryCount = 0;
    this.skipAt = -Infinity; // when the ring was last taken to skip back
  }

  // The frames in the ring now by the model, negative when it ran dry that long ago.
  fillAt(at) {
    if (this.anchorAt === null) return 0;
    return this.framesSinceAnchor - ((at - this.anchorAt) * audioSampleRate) / 1000;
  }

  // Before a block of `frames` frames is written: { silenceFrames, dropFrames }.
  // `dropFrames` is less than `frames`, so something of every block is written.
  planWrite(frames) {
    const at = this.now();
    const fill = this.fillAt(at);
    // What the ring will hold when this block lands, if everything written before it is accepted.
    const ahead = Math.max(fill, 0) + this.inFlight;
    let silenceFrames = 0;
    let dropFrames = 0;
    if (ahead <= 0) {
      // Empty: the block would play at once. The lead is rebuilt in silence.
      silenceFrames = this.leadFrames;
      if (this.anchorAt !== null) this.dryCount++;
      this.resetWindow(at);
    } else {
      if (this.windowStart === null) this.resetWindow(at);
      this.windowLeast = Math.min(this.windowLeast, ahead);
      this.windowMost = Math.max(this.windowMost, ahead);
      if (at - this.windowStart >= settleMs) {
        const surplus = Math.floor(this.windowLeast - this.leadFrames);
        const shortfall = Math.floor(this.leadFrames - this.windowMost);
        if (surplus > toleranceFrames) dropFrames = Math.min(surplus, frames - 1);
        else if (shortfall > toleranceFrames) silenceFrames = shortfall;
        this.resetWindow(at);
      }
    }
    this.paddedFrames += silenceFrames;
    this.droppedFrames += dropFrames;
    return { silenceFrames, dropFrames };
  }

  resetWindow(at) {
    this.windowStart = at;
    this.windowLeast = Infinity;
    this.windowMost = -Infinity;
  }

  // A block of `frames` frames (silence included) went into the pipe.
  written(frames) {
    this.inFlight += frames;
  }

  // Its acknowledgement came.
  acknowledged(frames, accepted) {
    const at = this.now();
    this.inFlight = Math.max(0, this.inFlight - frames);
    if (!accepted) {
      // Refused whole: the ring held more than 16,384 - frames, far past
      // 4,096, so its next pull skips back to 2,048.
      this.anchor(at, ringBacklogAfterSkip);
      this.skipAt = at;
      return;
    }
    if (this.anchorAt === null || this.fillAt(at) < 0) this.anchor(at, frames);
    else this.framesSinceAnchor += frames;
    // More than 4,096 waiting: the next pull skips back to 2,048, keeping
    // the newest, and so also what lands before that pull (within a cycle).
    if (this.fillAt(at) > ringLargestBacklog || at - this.skipAt < cycleMs) {
      this.anchor(at, ringBacklogAfterSkip);
      if (at - this.skipAt >= cycleMs) this.skipAt = at;
    }
  }

  anchor(at, frames) {
    this.anchorAt = at;
    this.framesSinceAnchor = frames;
    this.resetWindow(at);
  }
}

module.exports = { AudioLeadKeeper, defaultAudioLeadFrames };
