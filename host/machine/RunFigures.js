'use strict';
// What the main command shows: the viewer's frames read from its frames log
// as it grows, the host's counts, the recorder's markers, the live line and
// the closing table.
const fs = require('node:fs');

// Nearest-rank percentile of sorted values, or null.
function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

// The viewer's frames log (one JSON line per sample buffer), read from where
// the last read stopped; a partial last line waits for the next read.
class FramesLog {
  constructor(file) {
    this.file = file;
    this.offset = 0;
    this.partial = '';
    this.frames = 0;
    this.black = 0;
    this.distinct = 0;
    this.latenciesMs = []; // first delivery of each stamped frame, sorted on demand
    this.sorted = true;
    this.lastSequence = null;
  }

  read() {
    let fd;
    try {
      fd = fs.openSync(this.file, 'r');
    } catch {
      return; // not written yet
    }
    try {
      const buffer = Buffer.alloc(1 << 16);
      let count;
      while ((count = fs.readSync(fd, buffer, 0, buffer.length, this.offset)) > 0) {
        this.offset += count;
        this.partial += buffer.toString('utf8', 0, count);
      }
    } finally {
      fs.closeSync(fd);
    }
    const lines = this.partial.split('\n');
    this.partial = lines.pop();
    for (const line of lines) if (line !== '') this.add(JSON.parse(line));
  }

  add(frame) {
    ++this.frames;
    if (frame.black) ++this.black;
    if (frame.delivery !== 'first') return;
    ++this.distinct;
    this.lastSequence = frame.sequence;
    this.latenciesMs.push((frame.deliveryTime - frame.hostTime) / 1e6);
    this.sorted = false;
  }

  latency(p) {
    if (!this.sorted) {
      this.latenciesMs.sort((a, b) => a - b);
      this.sorted = true;
    }
    return percentile(this.latenciesMs, p);
  }
}

const ms = (value) => (value === null || value === undefined ? 'n/a' : `${value.toFixed(1)} ms`);

// Sound's delay after its write minus the picture's: positive when the sound
// comes later than the picture it was written with. The tone's markers sit
// every 4,800 frames, the start of every third frame's block, and the host
// writes each block right before its frame, so both delays start at the same
// moment of the program.
function pictureToSoundMs(audioDelayMs, videoLatencyMs) {
  if (audioDelayMs === null || videoLatencyMs === null) return null;
  return audioDelayMs - videoLatencyMs;
}

function audioDelayMs(recorder) {
  const median = recorder?.delayNanoseconds?.median;
  return typeof median === 'number' ? median / 1e6 : null;
}

function signedMs(value) {
  if (value === null) return 'n/a';
  return `${value >= 0 ? '+' : ''}${value.toFixed(1)} ms`;
}

// One line of live progress.
function progressLine(second, host, frames, recorder) {
  const sent = host
    ? `sent ${host.framesSent} accepted ${host.framesAccepted} dropped ${host.framesDropped}`
    : 'starting';
  const delay = audioDelayMs(recorder);
  return (
    `[${String(second).padStart(3)} s]  ` +
    [
      `host: ${sent}`,
      `viewer: ${frames.distinct} frames (${frames.black} black)`,
      `latency p50 ${ms(frames.latency(50))} p99 ${ms(frames.latency(99))}`,
      delay === null ? 'audio delay, picture-to-sound: at the end' : `audio delay ${ms(delay)}`,
    ].join(' | ')
  );
}

// The closing table: [label, value] rows, padded.
function table(rows) {
  const width = Math.max(...rows.map(([label]) => label.length));
  return rows.map(([label, value]) => `  ${label.padEnd(width)}  ${value}`).join('\n');
}

module.exports = { FramesLog, percentile, pictureToSoundMs, audioDelayMs, progressLine, table, ms, signedMs };
