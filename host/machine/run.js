#!/usr/bin/env node
'use strict';
// The main command's machine: on a fresh root in a temporary folder it starts
// the platform service and the audio server with the built plug-in, runs the
// example host (giving the camera's approval as a person would, with the
// control command), and the viewer and the recorder as the conferencing
// application; one line of progress a second, a summary table, then the
// machine goes down with nothing left behind, on every way out.
//
//   node host/machine/run.js [--seconds S] [--output DIR] [--build-dir DIR] [--keep-running]
//   node host/machine/run.js --down FOLDER
//
// Exit status 0 when every functional check passed, 1 with the reasons when
// one failed, 2 for bad options, 130 after SIGINT (143 after SIGTERM).
const { parseArgs } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { Machine, builtPrograms, missingPrograms, downFromRecord, within } = require('./Machine.js');
const figures = require('./RunFigures.js');
const { checkRecording } = require('./RecordingCheck.js');
const { whyBlack, whyBlackLines } = require('./WhyBlack.js');

const repository = path.resolve(__dirname, '..', '..');
const example = path.join(repository, 'host', 'examples', 'host.js');
const say = (text) => process.stdout.write(text + '\n');

function parseOptions() {
  const { values } = parseArgs({
    options: {
      seconds: { type: 'string', default: '10' },
      output: { type: 'string' },
      'build-dir': { type: 'string', default: path.join(repository, 'build', 'release') },
      'keep-running': { type: 'boolean', default: false },
      'no-build': { type: 'boolean', default: false }, // the build is scripts/run's part
      down: { type: 'string' },
      help: { type: 'boolean', default: false },
      'check-options': { type: 'boolean', default: false }, // scripts/run, before it builds
    },
  });
  const seconds = Number(values.seconds);
  if (!(seconds > 0)) throw new Error('--seconds must be a positive number');
  const build = path.resolve(values['build-dir']);
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  const output = path.resolve(values.output ?? path.join(build, 'run', stamp));
  return { seconds, build, output, keep: values['keep-running'], down: values.down, help: values.help, checkOnly: values['check-options'] };
}

const signalNumbers = { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 };

const usage = `usage: scripts/run [--seconds S] [--output DIR] [--keep-running] [--no-build --build-dir DIR]
       scripts/run --down FOLDER   (takes down a machine left by --keep-running)`;

class Interrupted extends Error {}

// Signals: the first one ends the run in order (the host sends its summary,
// the machine goes down); a second one kills everything at once.
function watchSignals(run) {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      if (run.interruptedBy) {
        run.machine?.killAllNow();
        process.exit(128 + signalNumbers[signal]);
      }
      run.interruptedBy = signal;
      say(`${signal}: ending the run early and taking the machine down`);
      run.interrupt(new Interrupted(`interrupted by ${signal}`));
      const host = run.machine?.children.get('host');
      if (host && host.exitCode === null) process.kill(host.pid, 'SIGINT'); // it ends with its summary
    });
  }
}

// The host's next JSON line, or an error naming why there is none.
async function hostLine(run, what, timeoutMs) {
  const host = run.machine.children.get('host');
  const line = await run.interruptible(within(host.lines.nextJson(), timeoutMs, `the example host did not report ${what} within ${timeoutMs / 1000} s`));
  if (line === null) throw new Error(`the example host ended before ${what} (see ${run.logs}/host.log)`);
  if (line.summary) throw new Error(`the example host stopped before ${what}: ${line.error}`);
  return line;
}

async function activateAndStart(run) {
  const { machine, built, seconds } = run;
  const host = machine.start('host', process.execPath, [example, '--seconds', String(seconds), '--addon', built.addon, '--relay', built.relay], {
    OSTREL_PLATFORM_ROOT: machine.root,
    OSTREL_PLATFORM_MAIN_BUNDLE: built.app,
  });
  say(`host:          node host/examples/host.js --seconds ${seconds} (pid ${host.pid})`);
  let line = await hostLine(run, 'the activation', 30000);
  if (line.event === 'approval-required') {
    say('approval:      the host asks to activate the Ostrel camera extension; approving it as a person');
    say(`               would in System Settings: ${machine.controlCommand('approve', 'com.ostrel.camera')}`);
    machine.approve('com.ostrel.camera');
    line = await hostLine(run, 'the activation', 30000);
  }
  if (line.event !== 'activated') throw new Error(`the camera extension was not activated: ${JSON.stringify(line)}`);
  say('activation:    activated');
  line = await hostLine(run, 'the devices', 30000);
  if (!(line.event === 'status' && line.camera && line.microphone)) throw new Error(`the devices did not appear: ${JSON.stringify(line)}`);
  say('devices:       "Ostrel Camera" and "Ostrel Microphone" are there');
  startConferencingApplication(run);
  line = await hostLine(run, 'the bridge', 30000);
  if (line.event !== 'ready') throw new Error(`the bridge did not start: ${JSON.stringify(line)}`);
  say(`bridge:        OstrelRelay stream ready (pid ${line.relayPid}); streaming for ${seconds} s`);
}

function startConferencingApplication(run) {
  const { machine, built, output } = run;
  fs.mkdirSync(run.snapshots, { recursive: true });
  machine.start('viewer', built.viewer, ['--snapshot-every', '30', '--snapshots', run.snapshots, '--frames-log', run.framesLog, '--quiet'], machine.env());
  // Ended by SIGTERM once the host is done; the length is only a backstop.
  machine.start('recorder', built.recorder, ['--seconds', String(run.seconds + 60), '--output', run.recording], machine.env());
  say(`conferencing:  OstrelViewer (snapshots every 30th frame) and OstrelRecorder (WAV) in ${output}`);
}

// The host's lines while it streams, and one progress line a second.
async function stream(run) {
  const host = run.machine.children.get('host');
  let second = 0;
  const ticker = setInterval(() => {
    run.frames.read();
    say(figures.progressLine(++second, run.hostProgress, run.frames, null));
  }, 1000);
  try {
    for (;;) {
      const line = await within(host.lines.nextJson(), (run.seconds + 30) * 1000, 'the example host did not finish in time');
      if (line === null) throw new Error(`the example host ended without its summary (see ${run.logs}/host.log)`);
      if (line.event === 'progress') run.hostProgress = line;
      if (line.summary) {
        run.hostSummary = line;
        run.hostProgress = line;
        break;
      }
    }
    run.hostExit = await within(host.ended, 10000, 'the example host did not exit after its summary');
  } finally {
    clearInterval(ticker);
  }
}

// Stops a program of the conferencing application and reads its last line.
async function finish(run, name, isLast) {
  const child = run.machine.children.get(name);
  if (!child) return null;
  const last = child.lines.nextJson(isLast);
  const ended = await run.machine.stop(name, 'SIGTERM');
  run.exits[name] = ended;
  return within(last, 2000, `${name} wrote no summary`).catch(() => null);
}

async function endConferencingApplication(run) {
  // The last frame and audio cycle still travel for a few milliseconds.
  await new Promise((resolve) => setTimeout(resolve, 300));
  run.viewer = await finish(run, 'viewer', (line) => line.summary === true);
  run.recorder = await finish(run, 'recorder', (line) => line.state !== undefined && line.state !== 'recording');
  run.frames.read();
  try {
    run.samples = fs.existsSync(run.recording) ? checkRecording(run.recording) : { error: 'no file' };
  } catch (error) {
    run.samples = { error: error.message };
  }
}

function functionalChecks(run) {
  const failures = [];
  const host = run.hostSummary;
  if (host) {
    if (host.error) failures.push(`the example host reported an error: ${host.error}`);
    if (host.relayExit !== 0) failures.push(`OstrelRelay exited with ${host.relayExit}`);
    if (host.framesAccepted === 0) failures.push('the camera accepted no frame from the host');
  }
  if (run.viewer === null || run.viewer === undefined) failures.push(`the viewer gave no summary (see ${run.logs}/viewer.log)`);
  else if (run.frames.distinct === 0) failures.push(`the viewer saw no frame from the host (${run.frames.frames} frames, ${run.frames.black} black)`);
  if (run.recorder === null || run.recorder === undefined) failures.push(`the recorder gave no summary (see ${run.logs}/recorder.log)`);
  else if (!(run.recorder.markers > 0)) failures.push(`the recorder heard no marker of the host's tone (${run.recorder.frames} frames, ${run.recorder.silentFrames} silent)`);
  else if (run.samples.error) failures.push(`the recording could not be read: ${run.samples.error}`);
  else if (run.samples.compared === 0) failures.push('no recorded frame of the tone could be compared');
  else if (run.samples.differing > 0) {
    const first = run.samples.firstDifference;
    failures.push(`${run.samples.differing} recorded audio frames differ from the host's tone (first: frame ${first.frame}, program position ${first.position})`);
  }
  return failures;
}

function summaryTable(run) {
  const host = run.hostSummary ?? run.hostProgress ?? {};
  const frames = run.frames;
  const recorder = run.recorder ?? {};
  const audioDelay = figures.audioDelayMs(run.recorder);
  const offset = figures.pictureToSoundMs(audioDelay, frames.latency(50));
  const rows = [
    ['frames sent', `${host.framesSent ?? 0} (skipped ${host.framesSkipped ?? 0})`],
    ['frames accepted', `${host.framesAccepted ?? 0} (dropped ${host.framesDropped ?? 0})`],
    ['frames seen by viewer', `${frames.distinct} distinct of ${frames.frames} received, ${frames.black} black, ${run.viewer?.framesLost ?? 'n/a'} sequence gaps`],
    ['viewer rate', run.viewer?.fps != null ? `${run.viewer.fps.toFixed(1)} fps` : 'n/a'],
    ['latency p50 / p99', `${figures.ms(frames.latency(50))} / ${figures.ms(frames.latency(99))}`],
    ['audio sent', `${host.audioFramesSent ?? 0} frames (${host.audioBlocksAccepted ?? 0} blocks accepted, ${host.audioBlocksRefused ?? 0} refused)`],
    ['audio recorded', `${recorder.frames ?? 0} frames, ${recorder.markers ?? 0} markers, ${recorder.cyclesMissed ?? 'n/a'} cycles missed`],
    ['audio samples', run.samples?.compared !== undefined ? `${run.samples.compared} frames compared with the tone, ${run.samples.differing} differ, ${run.samples.discontinuities} jumps` : 'n/a'],
    ['audio delay (median)', figures.ms(audioDelay)],
    ['picture-to-sound', `${figures.signedMs(offset)}${offset === null ? '' : ' (sound later than picture when positive)'}`],
    ['left running', run.leftovers === null ? 'kept running (--keep-running)' : run.leftovers.length === 0 ? 'nothing' : run.leftovers.join(', ')],
  ];
  return figures.table(rows);
}

async function takeDown(run) {
  const { machine } = run;
  if (run.keep) {
    for (const name of ['host', 'viewer', 'recorder']) await machine.stop(name);
    machine.writeRecord();
    run.leftovers = null;
    return;
  }
  await machine.down();
  run.leftovers = machine.leftovers();
  if (run.leftovers.length === 0) machine.removeFolder();
}

async function main() {
  let options;
  try {
    options = parseOptions();
  } catch (error) {
    process.stderr.write(`run: ${error.message}\n${usage}\n`);
    return 2;
  }
  if (options.checkOnly) return 0;
  if (options.help) {
    say(usage);
    return 0;
  }
  if (options.down) {
    const left = await downFromRecord(path.resolve(options.down));
    if (left.length > 0) {
      process.stderr.write(`run: still running: ${left.join(', ')}\n`);
      return 1;
    }
    say(`machine ${options.down} taken down`);
    return 0;
  }
  const built = builtPrograms(options.build);
  const missing = missingPrograms(built);
  if (missing.length > 0) {
    process.stderr.write(`run: not built: ${missing.join(', ')}\n`);
    return 1;
  }

  let interrupt;
  const interruption = new Promise((_, reject) => (interrupt = reject));
  interruption.catch(() => {});
  const run = {
    ...options,
    built,
    logs: path.join(options.output, 'logs'),
    snapshots: path.join(options.output, 'snapshots'),
    framesLog: path.join(options.output, 'viewer-frames.jsonl'),
    recording: path.join(options.output, 'recording.wav'),
    interrupt,
    interruptible: (promise) => Promise.race([promise, interruption]),
    interruptedBy: null,
    hostProgress: null,
    hostSummary: null,
    exits: {},
    leftovers: [],
  };
  fs.mkdirSync(run.output, { recursive: true });
  run.frames = new figures.FramesLog(run.framesLog);
  watchSignals(run);
  run.machine = new Machine({ built, logs: run.logs, tied: !run.keep });
  // Whatever way this process leaves, a machine not kept goes with it.
  process.on('exit', () => {
    if (!run.keep) run.machine.killAllNow();
  });

  const failures = [];
  say(`machine root:  ${run.machine.root}`);
  try {
    const service = await run.interruptible(run.machine.startService());
    say(`service:       OstrelPlatformService (pid ${service.pid}), trusting ${built.anchor}`);
    const audio = await run.interruptible(run.machine.startAudioServer());
    say(`audio server:  OstrelAudioServer (pid ${audio.pid}), ${audio.plugIns} plug-in, devices ${audio.devices.join(', ')}`);
    await activateAndStart(run);
    await stream(run);
  } catch (error) {
    if (!(error instanceof Interrupted)) failures.push(error.message);
  }
  // Interrupted during the streaming: the host was told and ends with its summary.
  const host = run.machine.children.get('host');
  if (host && run.hostSummary === null && host.exitCode === null) {
    const summary = host.lines.nextJson((line) => line.summary === true);
    await run.machine.stop('host', 'SIGINT');
    run.hostSummary = await within(summary, 1000, '').catch(() => null);
  }
  await endConferencingApplication(run);
  if (failures.length === 0 && run.hostSummary) failures.push(...functionalChecks(run));
  run.whyBlack = whyBlack(run.machine, run.frames); // the platform says why, while its log is there
  await takeDown(run);
  if (run.leftovers?.length > 0) failures.push(`left running after the machine went down: ${run.leftovers.join(', ')}`);

  return report(run, failures);
}

// The summary, where the files are, and the exit status.
function report(run, failures) {
  say('');
  say(run.interruptedBy ? `Summary (interrupted by ${run.interruptedBy}):` : 'Summary:');
  say(summaryTable(run));
  if (run.whyBlack) for (const line of ['', ...whyBlackLines(run.whyBlack)]) say(line);
  say('');
  say(`snapshots:     ${run.snapshots}`);
  say(`recording:     ${run.recording}`);
  say(`logs:          ${run.logs}`);
  if (run.keep) {
    say('');
    say(`The machine is still up (platform service and audio server). Point another process at it with`);
    say(`  OSTREL_PLATFORM_ROOT=${run.machine.root}`);
    say(`  (a host also needs OSTREL_PLATFORM_MAIN_BUNDLE=${run.built.app})`);
    say(`e.g. OSTREL_PLATFORM_ROOT=${run.machine.root} ${run.built.viewer} --seconds 5`);
    say(`Take it down with:  ${path.join(repository, 'scripts', 'run')} --down ${run.machine.folder}`);
  }
  if (failures.length > 0) {
    say('');
    say('FAILED:');
    for (const failure of failures) say(`  - ${failure}`);
    return 1;
  }
  if (run.interruptedBy) return 128 + signalNumbers[run.interruptedBy];
  say('');
  say(`OK: frames and audio arrived; ${run.keep ? 'the machine is still up' : 'the machine is down and nothing is left running'}.`);
  return 0;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    process.stderr.write(`run: ${error.stack ?? error}\n`);
    process.exit(1);
  }
);
