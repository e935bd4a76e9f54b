'use strict';
// A moving test pattern: eight vertical colour bars that move 8 pixels to the
// right per frame (a full turn every 160 frames), with the frame stamp in
// row 0. Every row but the first is the same, so one row is drawn and the
// frame filled with it.
const { videoWidth, videoFrameBytes, videoBytesPerRow } = require('../packet.js');
const { encodeFrameStamp, hostTimeNow } = require('./frameStamp.js');

// BGRA: white, yellow, cyan, green, magenta, red, blue, black.
const bars = [
  [235, 235, 235, 255],
  [16, 235, 235, 255],
  [235, 235, 16, 255],
  [16, 235, 16, 255],
  [235, 16, 235, 255],
  [16, 16, 235, 255],
  [235, 16, 16, 255],
  [16, 16, 16, 255],
];
const pixelsPerFrame = 8;

class TestPattern {
  constructor() {
    this.row = Buffer.alloc(videoBytesPerRow);
  }

  // Draws frame `sequence` (from 1) into `frame` and stamps it with the
  // sequence and `hostTime` (now, when not given). Returns the stamp.
  draw(frame, sequence, hostTime = hostTimeNow()) {
    if (frame.length !== videoFrameBytes) throw new RangeError(`A frame is ${videoFrameBytes} bytes`);
    const shift = (sequence * pixelsPerFrame) % videoWidth;
    for (let x = 0; x < videoWidth; ++x) {
      const bar = bars[Math.floor((((x + videoWidth - shift) % videoWidth) * 8) / videoWidth)];
      this.row[x * 4] = bar[0];
      this.row[x * 4 + 1] = bar[1];
      this.row[x * 4 + 2] = bar[2];
      this.row[x * 4 + 3] = bar[3];
    }
    frame.fill(this.row);
    const stamp = { sequence: BigInt(sequence), hostTime: BigInt(hostTime) };
    encodeFrameStamp(stamp, frame);
    return stamp;
  }
}

module.exports = { TestPattern };
