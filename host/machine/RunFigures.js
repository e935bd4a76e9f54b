'use strict';
// What the main command shows: the viewer's frames read from its frames log
// as it grows, the host's counts, the recorder's markers and the live line.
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
    // Those delivered from one second after the first on: the start-up of
    // the bridge and the camera is over by then.
    this.steadyLatenciesMs = [];
    this.steadySorted = true;
    this.firstDelivery = null;
    this.lastSequence = null;
    // Black frames between two of the host's pictures; those before its
    // first and after its last are the camera's while nothing is fresh.
    this.blackAmid = 0;
    this.blackSincePicture = null; // null before the first picture
    // The first frame of each sync flash the viewer found in the pixels
    // ({ deliveryTime, presentationTime }); the camera may send it again.
    this.flashes = [];
    this.lastFlash = false;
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
    if (frame.flash && !this.lastFlash)
      this.flashes.push({ deliveryTime: frame.deliveryTime, presentationTime: frame.presentationTime });
    this.lastFlash = frame.flash === true;
    if (frame.black) {
      ++this.black;
      if (this.blackSincePicture !== null) ++this.blackSincePicture;
    } else {
      this.blackAmid += this.blackSincePicture ?? 0;
      this.blackSincePicture = 0;
    }
    // New pictures by the viewer's content hash, so that a host's own
    // (unstamped) frames count too; a log without it counts stamps.
    if (frame.distinct ?? frame.delivery === 'first') ++this.distinct;
    // Latency only where a stamp says when the frame was written.
    if (frame.delivery !== 'first') return;
    this.lastSequence = frame.sequence;
    const latency = (frame.deliveryTime - frame.hostTime) / 1e6;
    this.latenciesMs.push(latency);
    this.sorted = false;
    this.firstDelivery ??= frame.deliveryTime;
    if (frame.deliveryTime - this.firstDelivery >= 1e9) {
      this.steadyLatenciesMs.push(latency);
      this.steadySorted = false;
    }
  }

  steadyLatency(p) {
    if (!this.steadySorted) {
      this.steadyLatenciesMs.sort((a, b) => a - b);
      this.steadySorted = true;
    }
    return percentile(this.steadyLatenciesMs, p);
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

// Picture-to-sound from what the picture shows and the sound holds: each
// beep the recorder found beside the flash the viewer saw nearest to it
// (within half a second: they come once a second), the beep's arrival at the
// recorder minus the flash's delivery at the viewer. Positive when the sound
// comes later. { pairs: [{ flashTime, beepTime, offsetMs }], medianMs }.
function flashToBeep(flashes, beeps) {
  const pairs = [];
  for (const beep of beeps) {
    let nearest = null;
    for (const flash of flashes)
      if (
        nearest === null ||
        Math.abs(beep.arrival - flash.deliveryTime) < Math.abs(beep.arrival - nearest.deliveryTime)
      )
        nearest = flash;
    if (nearest !== null && Math.abs(beep.arrival - nearest.deliveryTime) < 5e8)
      pairs.push({
        flashTime: nearest.deliveryTime,
        beepTime: beep.arrival,
        offsetMs: (beep.arrival - nearest.deliveryTime) / 1e6,
      });
  }
  const sorted = pairs.map((pair) => pair.offsetMs).sort((a, b) => a - b);
  return { pairs, medianMs: percentile(sorted, 50) };
}

// The JSON lines of a log file, [] when there is none. A line that does not
// parse (the last one of a process killed while it wrote) is left out.
function readJsonLines(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  const lines = [];
  for (const line of text.split('\n')) {
    try {
      if (line !== '') lines.push(JSON.parse(line));
    } catch {
      // cut short
    }
  }
  return lines;
}

function audioDelayMs(recorder) {
  const median = recorder?.delayNanoseconds?.median;
  return typeof median === 'number' ? median / 1e6 : null;
}

function signedMs(value) {
  if (value === null) return 'n/a';
  return `${value >= 0 ? '+' : ''}${value.toFixed(1)} ms`;
}

// One line of live progress, no wider than `columns` (the terminal's, 80
// when it cannot tell), with a figure only once there is one. Each part has a
// shorter form, taken from the last part backwards while the whole would not
// fit; what still does not fit is left out from the end.
function progressLine(second, host, frames, recorder, columns = process.stdout.columns || 80) {
  const parts = [
    host
      ? [
          `host: sent ${host.framesSent}, dropped ${host.framesDropped}`,
          `sent ${host.framesSent}/${host.framesDropped}`,
        ]
      : ['host: starting', 'starting'],
    [`viewer: ${frames.distinct} frames, ${frames.black} black`, `seen ${frames.distinct}/${frames.black}`],
  ];
  const p50 = frames.latency(50);
  if (p50 !== null) {
    const p99 = frames.latency(99);
    parts.push([
      `latency p50 ${p50.toFixed(1)} p99 ${p99.toFixed(1)} ms`,
      `${p50.toFixed(0)}/${p99.toFixed(0)} ms`,
    ]);
  }
  const delay = audioDelayMs(recorder);
  if (delay !== null) parts.push([`audio delay ${ms(delay)}`, `audio ${delay.toFixed(0)} ms`]);
  const head = `[${String(second).padStart(3)} s]  `;
  const join = (chosen) => head + chosen.join(' | ');
  // Shorter forms from the last part backwards, so the host's and the
  // viewer's counts keep their words longest.
  const chosen = parts.map((part) => part[0]);
  for (let index = parts.length - 1; index >= -1; --index) {
    if (join(chosen).length <= columns) return join(chosen);
    if (index >= 0) chosen[index] = parts[index][1];
  }
  while (chosen.length > 1 && join(chosen).length > columns) chosen.pop();
  return join(chosen).slice(0, columns);
}

module.exports = {
  FramesLog,
  percentile,
  pictureToSoundMs,
  flashToBeep,
  readJsonLines,
  audioDelayMs,
  progressLine,
  ms,
  signedMs,
};
