'use strict';
// The soak run's figures and their verdicts, from what the machine wrote:
// the viewer's frames, the recorder's markers, resident memory sampled each
// second, the host's per-second counts and the audio counters of the system
// log. Plain functions of their inputs, so each verdict is tested on fixtures.
//
// Windows: a run of D seconds is judged on windows of w = min(60 s, D / 5):
// the first and the last w for picture-to-sound, the second and the last w
// for memory (the first one holds the start-up's allocations). A 10-minute
// run compares its first and last minute; a 3-minute one its first and last
// 36 seconds.

const { soakGoals } = require('./DesignedRanges.js');

const videoFramePeriodMs = soakGoals.drift.limit;
const memoryTolerance = soakGoals.memory.limit;
const framesSeenGoal = soakGoals.framesSeen.limit;

function median(values) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function windowSeconds(durationSeconds) {
  return Math.min(60, durationSeconds / 5);
}

// Picture-to-sound in the first and the last window of the streaming, by the
// host time each frame and each marker was written: the markers' median
// delay minus the frames' median latency. `frames`: { hostTime, latencyMs }
// (first deliveries of stamped frames); `markers`: { hostTime, delayMs }.
function pictureToSoundDrift(frames, markers) {
  if (frames.length === 0 || markers.length === 0)
    return { pass: false, reason: 'no stamped frame or no marker to measure' };
  let start = Infinity;
  let end = -Infinity;
  for (const { hostTime } of frames) {
    start = Math.min(start, hostTime);
    end = Math.max(end, hostTime);
  }
  const width = windowSeconds((end - start) / 1e9) * 1e9;
  const offsetBetween = (from, to) => {
    const inside = ({ hostTime }) => hostTime >= from && hostTime <= to;
    const audio = median(markers.filter(inside).map((marker) => marker.delayMs));
    const video = median(frames.filter(inside).map((frame) => frame.latencyMs));
    return audio === null || video === null ? null : audio - video;
  };
  const first = offsetBetween(start, start + width);
  const last = offsetBetween(end - width, end);
  const windowS = width / 1e9;
  if (first === null || last === null)
    return { first, last, windowS, pass: false, reason: 'a window holds no marker' };
  const drift = last - first;
  const pass = Math.abs(drift) <= videoFramePeriodMs;
  return {
    first,
    last,
    drift,
    windowS,
    pass,
    reason: pass ? null : `picture and sound drifted ${drift.toFixed(1)} ms apart, more than a video frame`,
  };
}

// Resident memory of one process: `samples` are { second, kb } from the
// start of the streaming. The last window's median against the second's.
function memoryFlatness(samples) {
  if (samples.length === 0) return { pass: false, reason: 'no sample' };
  const end = Math.max(...samples.map((sample) => sample.second));
  const width = windowSeconds(end);
  const between = (from, to) =>
    median(samples.filter(({ second }) => second >= from && second < to).map(({ kb }) => kb));
  const second = between(width, 2 * width);
  const last = between(end - width, end + 1);
  if (second === null || last === null)
    return { second, last, windowS: width, pass: false, reason: 'a window holds no sample' };
  const change = (last - second) / second;
  const pass = Math.abs(change) <= memoryTolerance;
  return {
    second,
    last,
    change,
    windowS: width,
    pass,
    reason: pass
      ? null
      : `resident memory changed ${(change * 100).toFixed(1)} %, more than ${memoryTolerance * 100} %`,
  };
}

// Distinct non-black frames of the host that the viewer saw, over the
// seconds in which the host sent at 30 fps. `hostCounts` are the host's
// cumulative counts, one per second then its summary; second k's frames
// are the sequence numbers after the previous count's sent + skipped up to
// its own (the host numbers every frame it draws, skipped or not). A second
// counts when it skipped nothing and sent 29 to 31 frames (the lines come
// at frame boundaries); `seen` holds the sequence numbers of the viewer's
// first deliveries of non-black frames.
function framesSeen(hostCounts, seen) {
  let previous = { framesSent: 0, framesSkipped: 0 };
  let expected = 0;
  let found = 0;
  let secondsCounted = 0;
  for (const counts of hostCounts) {
    const sent = counts.framesSent - previous.framesSent;
    const skipped = counts.framesSkipped - previous.framesSkipped;
    const isSummary = counts === hostCounts[hostCounts.length - 1];
    // The summary's part is the last fraction of a second: judged on skips alone.
    if (skipped === 0 && (isSummary ? sent > 0 : sent >= 29 && sent <= 31)) {
      ++secondsCounted;
      const from = previous.framesSent + previous.framesSkipped;
      for (let sequence = from + 1; sequence <= from + sent; ++sequence) {
        ++expected;
        if (seen.has(sequence)) ++found;
      }
    }
    previous = counts;
  }
  if (expected === 0)
    return { expected, found, secondsCounted, pass: false, reason: 'the host never sent at 30 fps' };
  const ratio = found / expected;
  const pass = ratio >= framesSeenGoal;
  return {
    expected,
    found,
    ratio,
    secondsCounted,
    pass,
    reason: pass
      ? null
      : `the viewer saw ${found} of the host's ${expected} frames, below ${framesSeenGoal * 100} %`,
  };
}

// The audio server's counts in the system log: each client's I/O when it
// ended ("I/O of pid P on UID ended after N cycles, M missed, K overrun")
// and its device's skipped cycles after a stall ("overload, skipped N cycles").
function audioLogCounts(logText) {
  const ios = [];
  for (const match of logText.matchAll(
    /I\/O of pid (\d+) on (\S+) ended after (\d+) cycles, (\d+) missed, (\d+) overrun/g,
  ))
    ios.push({
      pid: Number(match[1]),
      uid: match[2],
      cycles: Number(match[3]),
      missed: Number(match[4]),
      overrun: Number(match[5]),
    });
  let skipped = 0;
  for (const match of logText.matchAll(/overload, skipped (\d+) cycles/g)) skipped += Number(match[1]);
  return { ios, skipped };
}

// No audio cycle missed: the recorder's gaps, the server's per-client
// missed and overrun cycles of the bridge and the recorder, its skips.
function audioCycles({ recorderMissed, logCounts, pids }) {
  const ioOf = (pid) => logCounts.ios.find((io) => io.pid === pid) ?? null;
  const bridge = ioOf(pids.bridge);
  const recorder = ioOf(pids.recorder);
  const parts = {
    recorderGaps: recorderMissed ?? null,
    bridgeMissed: bridge?.missed ?? null,
    bridgeOverrun: bridge?.overrun ?? null,
    recorderMissed: recorder?.missed ?? null,
    recorderOverrun: recorder?.overrun ?? null,
    serverSkipped: logCounts.skipped,
  };
  const unknown = Object.entries(parts)
    .filter(([, value]) => value === null)
    .map(([name]) => name);
  const missed = Object.values(parts).reduce((sum, value) => sum + (value ?? 0), 0);
  const pass = unknown.length === 0 && missed === 0;
  let reason = null;
  if (unknown.length > 0) reason = `no count for ${unknown.join(', ')}`;
  else if (missed > 0)
    reason = Object.entries(parts)
      .filter(([, value]) => value > 0)
      .map(([name, value]) => `${name} ${value}`)
      .join(', ');
  return { ...parts, missed, pass, reason };
}

module.exports = {
  median,
  windowSeconds,
  pictureToSoundDrift,
  memoryFlatness,
  framesSeen,
  audioLogCounts,
  audioCycles,
  videoFramePeriodMs,
};
