'use strict';
// The chaos run's pure parts: the seeded schedule of faults, and the
// figures of its table from what the run logged (fault times, the viewers'
// frames, the recorders' markers, the processes' samples). Times are host
// nanoseconds (BigInt or Number; CLOCK_MONOTONIC, as every process stamps).

// The faults, in the table's order. `restart`: who starts the process again
// (the runner, as the system restarts its daemons or a user reopens an
// application; the platform itself for the extension, the host library's
// supervision for the bridge). A stopped reader is continued after
// `stopSeconds`.
const faultKinds = [
  { kind: 'bridge', what: 'SIGKILL of the bridge', restart: 'the host library' },
  { kind: 'extension', what: 'SIGKILL of the camera extension', restart: 'the platform' },
  { kind: 'audio server', what: 'SIGKILL of the audio server', restart: 'the runner' },
  { kind: 'service', what: 'SIGKILL of the platform service', restart: 'the runner' },
  { kind: 'viewer', what: 'SIGKILL of the viewer', restart: 'the runner' },
  { kind: 'recorder', what: 'SIGKILL of the recorder', restart: 'the runner' },
  { kind: 'reader stopped', what: 'SIGSTOP, then SIGCONT, of the viewer or the recorder', restart: null },
];

// A small, well-known generator (mulberry32): the same seed gives the same
// schedule on every machine and Node.js version.
function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The faults of a run of `seconds`: the first after `firstS`, then one
// every `minGapS` to `maxGapS` seconds, none in the last `quietS` (so the
// last one's recovery is seen before the run ends). Each has its second
// (fractional), its kind (one of `kinds`, all by default) and, for a
// stopped reader, which reader and for how long.
function chaosSchedule({
  seed,
  seconds,
  kinds = faultKinds.map(({ kind }) => kind),
  firstS = 20,
  minGapS = 8,
  maxGapS = 20,
  quietS = 10,
  stopSeconds = 3,
}) {
  const random = seededRandom(seed);
  const faults = [];
  for (
    let at = firstS + random() * minGapS;
    at < seconds - quietS;
    at += minGapS + random() * (maxGapS - minGapS)
  ) {
    const kind = kinds[Math.floor(random() * kinds.length)];
    const fault = { at: Math.round(at * 1000) / 1000, kind };
    if (kind === 'reader stopped') {
      fault.reader = random() < 0.5 ? 'viewer' : 'recorder';
      fault.stopSeconds = stopSeconds;
    }
    faults.push(fault);
  }
  return faults;
}

// The kinds a command line names ("audio-server,reader-stopped"), or
// throws naming the ones it does not know.
function parseFaultKinds(text) {
  const known = faultKinds.map(({ kind }) => kind);
  const kinds = text.split(',').map((name) => name.trim().replace(/-/g, ' '));
  const unknown = kinds.filter((kind) => !known.includes(kind));
  if (unknown.length > 0 || kinds.length === 0)
    throw new RangeError(
      `unknown fault ${unknown.map((kind) => `"${kind}"`).join(', ')}; the faults are ${known.map((kind) => kind.replace(/ /g, '-')).join(', ')}`,
    );
  return [...new Set(kinds)];
}

// A seed for a run that was given none: printed, so the run can be repeated.
function newSeed() {
  return Math.floor(Math.random() * 2 ** 31);
}

const ns = (value) => Number(value);

// The host's frames the viewers got (first deliveries of stamped, non-black
// frames) as { written, arrived } host nanoseconds, in the order written.
function frameArrivals(frames) {
  return frames
    .filter((frame) => frame.delivery === 'first' && !frame.black && frame.hostTime !== null)
    .map((frame) => ({ written: ns(frame.hostTime), arrived: ns(frame.deliveryTime) }))
    .sort((a, b) => a.written - b.written);
}

// The host's markers the recorders heard, likewise.
function markerArrivals(markers) {
  return markers
    .map((marker) => ({
      written: ns(marker.hostTime),
      arrived: ns(marker.hostTime) + ns(marker.delayNanoseconds),
    }))
    .sort((a, b) => a.written - b.written);
}

// Of `arrivals` in the order written, the first written after `time`, or null.
function firstWrittenAfter(arrivals, time) {
  let low = 0;
  let high = arrivals.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (arrivals[middle].written <= time) low = middle + 1;
    else high = middle;
  }
  return low < arrivals.length ? arrivals[low] : null;
}

// Nearest-rank percentile of a list of numbers, or null for none.
function percentile(values, fraction) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(fraction * sorted.length) - 1))];
}

// Per fault: the seconds from its end (the kill, or the SIGCONT of a
// stopped reader) until the first frame the host wrote after it reached a
// viewer, and the first marker likewise a recorder; null when none came.
// What was written before the end and only arrives after it (a stopped
// reader's queue) does not count: flowing again means fresh frames and
// sound. Faults are { kind, end } (host ns).
function recoveries(faults, frames, markers) {
  const pictures = frameArrivals(frames);
  const sounds = markerArrivals(markers);
  const after = (arrivals, end) => {
    const next = firstWrittenAfter(arrivals, ns(end));
    return next === null ? null : (next.arrived - ns(end)) / 1e9;
  };
  return faults.map((fault) => ({
    ...fault,
    frames: after(pictures, fault.end),
    sound: after(sounds, fault.end),
  }));
}

// Per kind, in the table's order: how many, and p50 and max of the
// recoveries of frames and of sound, with how many never recovered.
function recoveryByKind(recovered) {
  const rows = [];
  for (const { kind } of faultKinds) {
    const ofKind = recovered.filter((fault) => fault.kind === kind);
    const figure = (key) => {
      const times = ofKind.map((fault) => fault[key]).filter((time) => time !== null);
      return {
        p50: percentile(times, 0.5),
        max: times.length === 0 ? null : Math.max(...times),
        never: ofKind.length - times.length,
      };
    };
    rows.push({ kind, count: ofKind.length, frames: figure('frames'), sound: figure('sound') });
  }
  return rows;
}

// Per process: its figures after the first minute against those at the
// end, from { name: { pid, descriptors, surfaces, residentKb } } samples.
function processRows(firstMinute, end) {
  const names = [...new Set([...Object.keys(firstMinute ?? {}), ...Object.keys(end ?? {})])];
  return names.map((name) => {
    const before = firstMinute?.[name] ?? null;
    const after = end?.[name] ?? null;
    return {
      name,
      before,
      after,
      sameProcess: before !== null && after !== null && before.pid === after.pid,
    };
  });
}

module.exports = {
  faultKinds,
  seededRandom,
  chaosSchedule,
  parseFaultKinds,
  newSeed,
  frameArrivals,
  markerArrivals,
  firstWrittenAfter,
  percentile,
  recoveries,
  recoveryByKind,
  processRows,
};
