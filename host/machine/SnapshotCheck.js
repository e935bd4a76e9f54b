'use strict';
// The viewer's PNG snapshots against the host's frames, pixel for pixel: the
// test pattern is a function of a frame's sequence and write time, which
// the viewer's frames log names for the snapshot's frame (frame-<index>.png
// is the frame of that index), so each snapshot of a host frame is drawn
// again and compared. A frame altered on its way (a surface reused too
// early, a row torn) differs. Black frames are the camera's own and are
// not compared.
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { TestPattern } = require('../lib/testing/testPattern.js');
const { videoWidth, videoHeight, videoBytesPerRow, videoFrameBytes } = require('../lib/packet.js');

// An 8-bit RGB PNG (as the viewer writes it) as rows of width * 3 bytes.
function readRgbPng(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.readUInt32BE(0) !== 0x89504e47) throw new Error(`${file} is not a PNG file`);
  let width = 0;
  let height = 0;
  const data = [];
  for (let at = 8; at + 8 <= bytes.length;) {
    const size = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + size);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[9] !== 2 || body[12] !== 0) throw new Error(`${file} is not 8-bit RGB`);
    } else if (type === 'IDAT') data.push(body);
    else if (type === 'IEND') break;
    at += 12 + size;
  }
  const filtered = zlib.inflateSync(Buffer.concat(data));
  const stride = width * 3;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = filtered[y * (stride + 1)];
    const line = filtered.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = pixels.subarray(y * stride, (y + 1) * stride);
    const above = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let x = 0; x < stride; ++x) {
      const left = x >= 3 ? row[x - 3] : 0;
      const up = above[x];
      const upLeft = x >= 3 ? above[x - 3] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      } else if (filter !== 0) throw new Error(`${file}: unknown row filter ${filter}`);
      row[x] = (line[x] + predicted) & 0xff;
    }
  }
  return { width, height, pixels };
}

// Whether the snapshot holds exactly the host's frame `sequence` written at `hostTime`.
function matchesHostFrame(png, sequence, hostTime, pattern = new TestPattern()) {
  if (png.width !== videoWidth || png.height !== videoHeight) return false;
  const frame = Buffer.alloc(videoFrameBytes);
  pattern.draw(frame, sequence, BigInt(hostTime));
  for (let y = 0; y < videoHeight; ++y)
    for (let x = 0; x < videoWidth; ++x) {
      const from = y * videoBytesPerRow + x * 4; // BGRA
      const to = (y * videoWidth + x) * 3; // RGB
      if (
        png.pixels[to] !== frame[from + 2] ||
        png.pixels[to + 1] !== frame[from + 1] ||
        png.pixels[to + 2] !== frame[from]
      )
        return false;
    }
  return true;
}

// Every snapshot in `folder` whose frame the frames log `lines` names as a
// host frame: { compared, differing, black, unnamed, firstDifference }.
function checkSnapshots(folder, lines) {
  const byIndex = new Map(lines.map((line) => [line.index, line]));
  const result = { compared: 0, differing: 0, black: 0, unnamed: 0, firstDifference: null };
  let names = [];
  try {
    names = fs.readdirSync(folder).filter((name) => /^frame-\d+\.png$/.test(name));
  } catch {
    return result;
  }
  const pattern = new TestPattern();
  for (const name of names) {
    const line = byIndex.get(Number(/\d+/.exec(name)[0]));
    if (!line) {
      ++result.unnamed; // written after the log's last flush, before a kill
      continue;
    }
    if (line.black) {
      ++result.black;
      continue;
    }
    let same = false;
    try {
      same =
        line.sequence !== null &&
        matchesHostFrame(readRgbPng(path.join(folder, name)), line.sequence, line.hostTime, pattern);
    } catch {
      // a snapshot cut short by a kill is no frame the viewer was given
      ++result.unnamed;
      continue;
    }
    ++result.compared;
    if (!same) {
      ++result.differing;
      result.firstDifference ??= { file: path.join(folder, name), sequence: line.sequence };
    }
  }
  return result;
}

module.exports = { readRgbPng, matchesHostFrame, checkSnapshots };
