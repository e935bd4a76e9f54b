#!/usr/bin/env node
'use strict';
// An example host: activates the camera, starts the bridge and streams the
// moving test pattern and the tone at 30 frames per second for a given time.
// Frame n goes out at start + n / 30 s (absolute deadlines, so a late
// wake-up never delays the frames after it), with its 1,600 frames of audio.
// Acknowledgements are the backpressure: while a few video frames await
// theirs, a new frame is skipped rather than queued. The run is supervised:
// when the bridge ends, or the camera extension or the audio server restarts
// under it, the library starts a new one and the loop below goes on as if
// nothing happened (frames between runs come back as not accepted).
//
//   node host/examples/host.js [--seconds S] [--addon FILE] [--relay FILE] [--no-activate]
//                              [--frames-in-flight N] [--no-supervise]
//                              [--audio-lead FRAMES|off] [--sync-offset MS|auto|off]
//
// The library keeps its audio lead in the bridge's ring and holds each video
// frame so that picture and sound arrive together (host/README.md, "Picture
// and sound together"); the last two options set or turn off either.
//
// Standard output: one JSON line per event and per second of progress, then
// the summary line ({"summary": true, ...}). SIGINT or SIGTERM ends the run
// early with the summary.
// First of all, so that a signal that comes while the library loads ends
// the run with its summary too.
let stopping = false;
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => (stopping = true));

const { parseArgs } = require('node:util');
const { setTimeout: wait } = require('node:timers/promises');
const ostrel = require('../lib/index.js');
const { TestPattern, tone } = require('../lib/testing/index.js');

const framesPerSecond = 30;
const periodNs = 1_000_000_000n / BigInt(framesPerSecond);
const { videoFrameBytes, audioSampleRate } = ostrel.packet;

const usage =
  'usage: node host/examples/host.js [--seconds S] [--addon FILE] [--relay FILE] [--no-activate] [--frames-in-flight N]\n' +
  '                                  [--no-supervise] [--audio-lead FRAMES|off] [--sync-offset MS|auto|off]\n' +
  'Streams a moving test pattern and a tone through the Ostrel bridge, e.g.: node host/examples/host.js --seconds 10\n';

let options;
try {
  ({ values: options } = parseArgs({
    options: {
      seconds: { type: 'string', default: '5' },
      addon: { type: 'string' },
      relay: { type: 'string' },
      'no-activate': { type: 'boolean', default: false },
      'frames-in-flight': { type: 'string', default: '3' },
      'no-supervise': { type: 'boolean', default: false },
      'audio-lead': { type: 'string' },
      'sync-offset': { type: 'string', default: 'off' },
      help: { type: 'boolean', default: false },
    },
  }));
} catch (error) {
  process.stderr.write(`host.js: ${error.message}\n${usage}`);
  process.exit(2);
}
if (options.help) {
  process.stdout.write(usage);
  process.exit(0);
}
const seconds = Number(options.seconds);
const framesInFlight = Number(options['frames-in-flight']);
if (!(seconds > 0) || !(framesInFlight >= 1)) {
  process.stderr.write('host.js: --seconds and --frames-in-flight must be positive numbers\n');
  process.exit(2);
}
const audioLead =
  options['audio-lead'] === undefined
    ? undefined
    : options['audio-lead'] === 'off'
      ? false
      : Number(options['audio-lead']);
const syncOffsetMs = { auto: 'auto', off: false }[options['sync-offset']] ?? Number(options['sync-offset']);
if (Number.isNaN(audioLead) || Number.isNaN(syncOffsetMs)) {
  process.stderr.write(
    'host.js: --audio-lead takes frames or off, --sync-offset milliseconds, auto or off\n',
  );
  process.exit(2);
}

const say = (value) => process.stdout.write(JSON.stringify(value) + '\n');

const counts = {
  framesSent: 0,
  framesAccepted: 0,
  framesDropped: 0, // the bridge answered accepted false
  framesSkipped: 0, // not sent: too many frames awaited their acknowledgement
  audioFramesSent: 0,
  audioBlocksAccepted: 0,
  audioBlocksRefused: 0,
};

async function activateCamera() {
  ostrel.activation.on('approval-required', ({ identifier }) =>
    say({
      event: 'approval-required',
      identifier,
      hint: `allow the Ostrel camera extension (here: OstrelPlatformControl approve ${identifier})`,
    }),
  );
  const outcome = await ostrel.activate({ addonPath: options.addon });
  say({ event: outcome });
  if (outcome !== 'activated') throw new Error(`The camera was not activated: ${outcome}`);
}

async function stream(relay) {
  const pattern = new TestPattern();
  // One buffer per frame that may await its acknowledgement: a buffer is
  // drawn again only after its send settled.
  const free = Array.from({ length: framesInFlight }, () => Buffer.alloc(videoFrameBytes));
  const settling = new Set();
  const start = process.hrtime.bigint();
  const frames = Math.round(seconds * framesPerSecond);
  let audioPosition = 0;
  let nextProgress = 1;
  for (let n = 0; n < frames && !stopping && !relay.failure; ++n) {
    const deadline = start + BigInt(n) * periodNs;
    const early = deadline - process.hrtime.bigint();
    if (early > 0n) await wait(Math.ceil(Number(early) / 1e6));
    // Audio first, a frame's worth ahead of real time, paced by the clock.
    const audioEnd = Math.round(((n + 1) * audioSampleRate) / framesPerSecond);
    const block = tone.toneBlock(audioPosition, audioEnd - audioPosition);
    counts.audioFramesSent += audioEnd - audioPosition;
    audioPosition = audioEnd;
    const audio = relay.sendAudio(block).then(({ blocks }) => {
      for (const accepted of blocks) accepted ? ++counts.audioBlocksAccepted : ++counts.audioBlocksRefused;
    });
    settling.add(audio);
    audio.finally(() => settling.delete(audio)).catch(() => {});
    if (free.length === 0) {
      ++counts.framesSkipped;
    } else {
      const frame = free.pop();
      pattern.draw(frame, n + 1);
      ++counts.framesSent;
      const video = relay.sendVideo(frame).then(({ accepted }) => {
        accepted ? ++counts.framesAccepted : ++counts.framesDropped;
        free.push(frame);
      });
      settling.add(video);
      video.finally(() => settling.delete(video)).catch(() => {});
    }
    if (Number(process.hrtime.bigint() - start) >= nextProgress * 1e9) {
      say({ event: 'progress', second: nextProgress, ...counts });
      ++nextProgress;
    }
  }
  await Promise.all(settling);
}

async function main() {
  if (!options['no-activate']) await activateCamera();
  // The extension publishes its camera a moment after activation finishes.
  say({ event: 'status', ...(await ostrel.waitForDevices({ relayPath: options.relay })) });
  const relay = await ostrel.startSupervisedRelay({
    relayPath: options.relay,
    supervise: !options['no-supervise'],
    audioLead,
    syncOffsetMs,
  });
  const { videoHoldMs, audioLead: lead } = relay.relay;
  say({ event: 'ready', relayPid: relay.pid, videoHoldMs, audioLeadFrames: lead ? lead.leadFrames : null });
  relay.on('restarting', ({ reason, attempt, delayMs, error }) =>
    say({ event: 'restarting', reason, attempt, delayMs, error: error ? error.message : null }),
  );
  // Frames from nextFrame on are the new run's.
  relay.on('restarted', ({ attempt, pid }) =>
    say({
      event: 'restarted',
      attempt,
      relayPid: pid,
      nextFrame: counts.framesSent + counts.framesSkipped + 1,
    }),
  );
  let error = null;
  try {
    await stream(relay);
  } catch (failure) {
    error = failure.message;
  }
  const ended = await relay.close();
  say({
    summary: true,
    seconds,
    ...counts,
    restarts: relay.restarts,
    relayExit: ended.code,
    error: error ?? ended.error,
  });
  return error === null && ended.code === 0 ? 0 : 1;
}

main().then(
  (code) => (process.exitCode = code),
  (error) => {
    say({ summary: true, ...counts, error: error.message });
    process.exitCode = 1;
  },
);
