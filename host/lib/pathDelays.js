'use strict';
// The designed delays of the two paths from the host's write to an
// application that uses the camera and the microphone, part by part, as
// measured on the simulated machine (bench/README.md, "Audio delay budget").
// The library holds video frames for their difference by default, so that
// picture and sound written together arrive together.
const { audioSampleRate } = require('./packet.js');

const framesPerSecond = 30;
const framePeriodMs = 1000 / framesPerSecond;
const cycleMs = (512 * 1000) / audioSampleRate;

// Picture: a frame written waits for the camera's next tick (half a period
// on average: the host's writes do not know where the ticks fall), is taken
// there and sent at the tick after; then the hops between the bridge, the
// service, the extension and the application.
const videoParts = Object.freeze({
  waitForTickMs: framePeriodMs / 2,
  takenToSentMs: framePeriodMs,
  hopsMs: 8,
});

// Sound, for the first frame of a block: the lead it waits behind in the
// bridge's ring (the device pulls 512 frames at a time, so what waits when a
// block lands is on average half a cycle less than the lead, and the pull
// that reaches the block comes on average half a cycle after its place: the
// two cancel), the exchange's two cycles ahead of the mix, the device playing
// a cycle's mix one buffer after the cycle, the loopback's 1,024 frames, the
// rest of the input buffer the frame arrives in (half a cycle on average)
// and the wake-ups on the way (the pipe, the recorder's I/O thread).
function audioParts(leadFrames) {
  return {
    leadMs: (leadFrames * 1000) / audioSampleRate,
    exchangeMs: 2 * cycleMs,
    outputBufferMs: cycleMs,
    loopbackMs: (1024 * 1000) / audioSampleRate,
    inputBufferMs: cycleMs / 2,
    wakeUpsMs: 1,
  };
}

const sum = (parts) => Object.values(parts).reduce((total, part) => total + part, 0);

// { videoMs, audioMs, pictureToSoundMs (positive: sound after picture), video, audio }
function designedPaths({ leadFrames }) {
  const audio = audioParts(leadFrames);
  const videoMs = sum(videoParts);
  const audioMs = sum(audio);
  return { videoMs, audioMs, pictureToSoundMs: audioMs - videoMs, video: { ...videoParts }, audio };
}

module.exports = { designedPaths };
