'use strict';
// A moving test pattern that a person can judge by eye: eight vertical
// colour bars that move 8 pixels to the right per frame (a full turn every
// 160 frames), a panel with the frame number and the program's timecode
// (HH:MM:SS:FF at 30 fps, from the first frame on) in large digits, and once
// a second, half a second into it, a full-width white flash across the lower
// part of the picture on the frame whose audio block starts with the tone's
// beep (tone.js). The frame stamp in row 0 is for the machine's
// measurements and stays where it always was.
const { videoWidth, videoHeight, videoFrameBytes, videoBytesPerRow } = require('../packet.js');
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
const framesPerSecond = 30;
// The frame of each second that flashes: the one written with the beep.
const flashFrameOfSecond = 15;
// The flash's rows: full width, clear of the stamp and the panel. A reader
// finds it there (tools/ProgramMarks/SyncFlash.hpp keeps the same rows).
const flashTop = 480;
const flashBottom = 640;
const white = Buffer.from([255, 255, 255, 255]);
const panelColour = Buffer.from([0, 0, 0, 255]);
const digitColour = Buffer.from([255, 255, 255, 255]);

// A 5 x 7 bitmap font of the few characters the panel needs, one string of
// five cells per row, '#' lit.
const glyphs = {
  0: ['.###.', '#...#', '#..##', '#.#.#', '##..#', '#...#', '.###.'],
  1: ['..#..', '.##..', '..#..', '..#..', '..#..', '..#..', '.###.'],
  2: ['.###.', '#...#', '....#', '...#.', '..#..', '.#...', '#####'],
  3: ['#####', '...#.', '..#..', '...#.', '....#', '#...#', '.###.'],
  4: ['...#.', '..##.', '.#.#.', '#..#.', '#####', '...#.', '...#.'],
  5: ['#####', '#....', '####.', '....#', '....#', '#...#', '.###.'],
  6: ['..##.', '.#...', '#....', '####.', '#...#', '#...#', '.###.'],
  7: ['#####', '....#', '...#.', '..#..', '.#...', '.#...', '.#...'],
  8: ['.###.', '#...#', '#...#', '.###.', '#...#', '#...#', '.###.'],
  9: ['.###.', '#...#', '#...#', '.####', '....#', '...#.', '.##..'],
  ':': ['.....', '..#..', '..#..', '.....', '..#..', '..#..', '.....'],
  ' ': ['.....', '.....', '.....', '.....', '.....', '.....', '.....'],
  F: ['#####', '#....', '#....', '####.', '#....', '#....', '#....'],
  R: ['####.', '#...#', '#...#', '####.', '#.#..', '#..#.', '#...#'],
  A: ['.###.', '#...#', '#...#', '#####', '#...#', '#...#', '#...#'],
  M: ['#...#', '##.##', '#.#.#', '#.#.#', '#...#', '#...#', '#...#'],
  E: ['#####', '#....', '#....', '####.', '#....', '#....', '#####'],
  T: ['#####', '..#..', '..#..', '..#..', '..#..', '..#..', '..#..'],
  C: ['.###.', '#...#', '#....', '#....', '#....', '#...#', '.###.'],
};
// Each cell is `scale` pixels square: 40 x 56 pixel characters, 20 x 28 in a
// picture shown at half size.
const scale = 8;
const advance = 6 * scale;
const lineAdvance = 9 * scale;
const panelLeft = 48;
const panelTop = 48;
const panelPadding = 2 * scale;
const panelColumns = 14; // the longer line, "TC 00:00:00:00"
const panelWidth = 2 * panelPadding + panelColumns * advance - scale;
const panelHeight = 2 * panelPadding + lineAdvance + 7 * scale;

const two = (value) => String(value).padStart(2, '0');

// HH:MM:SS:FF of frame `sequence` (from 1) at 30 fps, 00:00:00:00 for the first.
function timecode(sequence) {
  const index = Math.max(0, Number(sequence) - 1);
  const seconds = Math.floor(index / framesPerSecond);
  return [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60, index % framesPerSecond]
    .map(two)
    .join(':');
}

// Whether frame `sequence` (from 1) carries the flash.
function isFlashFrame(sequence) {
  return (Number(sequence) - 1) % framesPerSecond === flashFrameOfSecond;
}

function fillRect(frame, left, top, width, height, colour) {
  for (let y = top; y < top + height; ++y) {
    const start = y * videoBytesPerRow + left * 4;
    frame.fill(colour, start, start + width * 4);
  }
}

function drawText(frame, text, left, top) {
  for (let i = 0; i < text.length; ++i) {
    const glyph = glyphs[text[i]];
    for (let row = 0; row < 7; ++row)
      for (let column = 0; column < 5; ++column)
        if (glyph[row][column] === '#')
          fillRect(frame, left + i * advance + column * scale, top + row * scale, scale, scale, digitColour);
  }
}

class TestPattern {
  constructor() {
    this.row = Buffer.alloc(videoBytesPerRow);
  }

  // Draws frame `sequence` (from 1) into `frame` and stamps it with the
  // sequence and `hostTime` (now, when not given). Returns the stamp.
  draw(frame, sequence, hostTime = hostTimeNow()) {
    if (frame.length !== videoFrameBytes) throw new RangeError(`A frame is ${videoFrameBytes} bytes`);
    const shift = (Number(sequence) * pixelsPerFrame) % videoWidth;
    for (let x = 0; x < videoWidth; ++x) {
      const bar = bars[Math.floor((((x + videoWidth - shift) % videoWidth) * 8) / videoWidth)];
      this.row[x * 4] = bar[0];
      this.row[x * 4 + 1] = bar[1];
      this.row[x * 4 + 2] = bar[2];
      this.row[x * 4 + 3] = bar[3];
    }
    frame.fill(this.row);
    if (isFlashFrame(sequence))
      frame.fill(white, flashTop * videoBytesPerRow, Math.min(flashBottom, videoHeight) * videoBytesPerRow);
    fillRect(frame, panelLeft, panelTop, panelWidth, panelHeight, panelColour);
    const textLeft = panelLeft + panelPadding;
    const textTop = panelTop + panelPadding;
    drawText(frame, `FRAME ${String(sequence).padStart(8, ' ')}`, textLeft, textTop);
    drawText(frame, `TC ${timecode(sequence)}`, textLeft, textTop + lineAdvance);
    const stamp = { sequence: BigInt(sequence), hostTime: BigInt(hostTime) };
    encodeFrameStamp(stamp, frame);
    return stamp;
  }
}

module.exports = { TestPattern, timecode, isFlashFrame, flashTop, flashBottom };
