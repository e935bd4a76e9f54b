'use strict';
// One run of the whole machine, shared by the main command (run.js) and the
// soak run (soak.js): the platform service and the audio server, the example
// host activating the camera (approved as a person would, with the control
// command) and streaming, the viewer and the recorder as the conferencing
// application, then the machine taken down with nothing left behind, on
// every way out (Ctrl-C included).
const fs = require('node:fs');
const path = require('node:path');
const { Machine, within } = require('./Machine.js');
const figures = require('./RunFigures.js');
const { checkRecording } = require('./RecordingCheck.js');
const { whyBlack } = require('./WhyBlack.js');

const repository = path.resolve(__dirname, '..', '..');
const example = path.join(repository, 'host', 'examples', 'host.js');
const say = (text) => process.stdout.write(text + '\n');

const signalNumbers = { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 };

class Interrupted extends Error {}

// The run's state and where it writes. `options`: seconds, output, keep.
function newRun(options, built) {
  let interrupt;
  const interruption = new Promise((_, reject) => (interrupt = reject));
  interruption.catch(() => {});
  const run = {
    ...options,
    built,
    logs: path.join(options.output, 'logs'),
    snapshots: path.join(options.output, 'snapshots'),
    framesLog: path.join(options.output, 'viewer-frames.jsonl'),
    markersLog: path.join(options.output, 'recorder-markers.jsonl'),
    beepsLog: path.join(options.output, 'recorder-beeps.jsonl'),
    recording: path.join(options.output, 'recording.wav'),
    interrupt,
    interruptible: (promise) => Promise.race([promise, interruption]),
    interruptedBy: null,
    hostProgress: null,
    hostSummary: null,
    relayPid: null,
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
  return run;
}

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

// A Ctrl-C reaches the whole foreground group, and a host started a moment
// before may still be in it (between its fork and its own session) and end
// of the signal before this process has run its handler. A host ended by such
// a signal is the user's interruption, not a failure: waits for this
// process's handler (throwing Interrupted), bounded for a host that a signal
// from elsewhere ended.
async function userSignalArrives(run, host) {
  const { signal } = await host.ended;
  if (!(signal in signalNumbers)) return;
  try {
    await run.interruptible(within(new Promise(() => {}), 2000, 'no signal of the user'));
  } catch (error) {
    if (error instanceof Interrupted) throw error;
  }
}

// The host's next JSON line, or an error naming why there is none.
async function hostLine(run, what, timeoutMs) {
  const host = run.machine.children.get('host');
  const line = await run.interruptible(
    within(
      host.lines.nextJson(),
      timeoutMs,
      `the example host did not report ${what} within ${timeoutMs / 1000} s`,
    ),
  );
  if (line === null) {
    await userSignalArrives(run, host);
    throw new Error(`the example host ended before ${what} (see ${run.logs}/host.log)`);
  }
  if (line.summary) throw new Error(`the example host stopped before ${what}: ${line.error}`);
  return line;
}

async function activateAndStart(run) {
  const { machine, built, seconds } = run;
  const host = machine.start(
    'host',
    process.execPath,
    [example, '--seconds', String(seconds), '--addon', built.addon, '--relay', built.relay],
    {
      OSTREL_PLATFORM_ROOT: machine.root,
      OSTREL_PLATFORM_MAIN_BUNDLE: built.app,
    },
  );
  say(`host:          node host/examples/host.js --seconds ${seconds} (pid ${host.pid})`);
  let line = await hostLine(run, 'the activation', 30000);
  if (line.event === 'approval-required') {
    say('approval:      the host asks to activate the Ostrel camera extension; approving it as a person');
    say(`               would in System Settings: ${machine.controlCommand('approve', 'com.ostrel.camera')}`);
    machine.approve('com.ostrel.camera');
    line = await hostLine(run, 'the activation', 30000);
  }
  if (line.event !== 'activated')
    throw new Error(`the camera extension was not activated: ${JSON.stringify(line)}`);
  say('activation:    activated');
  line = await hostLine(run, 'the devices', 30000);
  if (!(line.event === 'status' && line.camera && line.microphone))
    throw new Error(`the devices did not appear: ${JSON.stringify(line)}`);
  say('devices:       "Ostrel Camera" and "Ostrel Microphone" are there');
  startConferencingApplication(run);
  line = await hostLine(run, 'the bridge', 30000);
  if (line.event !== 'ready') throw new Error(`the bridge did not start: ${JSON.stringify(line)}`);
  run.relayPid = line.relayPid;
  say(`bridge:        OstrelRelay stream ready (pid ${line.relayPid}); streaming for ${seconds} s`);
}

function startConferencingApplication(run) {
  const { machine, built, output } = run;
  fs.mkdirSync(run.snapshots, { recursive: true });
  machine.start(
    'viewer',
    built.viewer,
    ['--snapshot-every', '30', '--snapshots', run.snapshots, '--frames-log', run.framesLog, '--quiet'],
    machine.env(),
  );
  // Ended by SIGTERM once the host is done; the length is only a backstop.
  machine.start(
    'recorder',
    built.recorder,
    [
      '--seconds',
      String(run.seconds + 60),
      '--output',
      run.recording,
      '--markers-log',
      run.markersLog,
      '--beeps-log',
      run.beepsLog,
    ],
    machine.env(),
  );
  say(`conferencing:  OstrelViewer (snapshots every 30th frame) and OstrelRecorder (WAV) in ${output}`);
}

// The host's lines while it streams; `everySecond(second)` once a second
// (by default the progress line).
async function stream(
  run,
  everySecond = (second) => say(figures.progressLine(second, run.hostProgress, run.frames, null)),
) {
  const host = run.machine.children.get('host');
  let second = 0;
  const ticker = setInterval(() => {
    run.frames.read();
    everySecond(++second);
  }, 1000);
  try {
    for (;;) {
      const line = await within(
        host.lines.nextJson(),
        (run.seconds + 30) * 1000,
        'the example host did not finish in time',
      );
      if (line === null)
        throw new Error(`the example host ended without its summary (see ${run.logs}/host.log)`);
      if (line.event === 'progress') {
        run.hostProgress = line;
        run.onHostProgress?.(line);
      }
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
  run.recorder = await finish(
    run,
    'recorder',
    (line) => line.state !== undefined && line.state !== 'recording',
  );
  run.frames.read();
  run.beeps = figures.readJsonLines(run.beepsLog);
  run.flashToBeep = figures.flashToBeep(run.frames.flashes, run.beeps);
  // Where in the recording its level, gaps and jumps lie, for the report.
  run.recordingSeries = {};
  try {
    run.samples = fs.existsSync(run.recording)
      ? checkRecording(run.recording, run.recordingSeries)
      : { error: 'no file' };
  } catch (error) {
    run.samples = { error: error.message };
  }
}

// Each functional check of the run: { check, failure } (null when it
// passed), in the order they depend on each other: a check whose ground
// failed is not made.
function functionalChecks(run) {
  const checks = [];
  const check = (name, failure) => checks.push({ check: name, failure: failure || null });
  const host = run.hostSummary;
  if (host) {
    check(
      'the example host reported no error',
      host.error && `the example host reported an error: ${host.error}`,
    );
    check('OstrelRelay exited with 0', host.relayExit !== 0 && `OstrelRelay exited with ${host.relayExit}`);
    check(
      'the camera accepted frames from the host',
      host.framesAccepted === 0 && 'the camera accepted no frame from the host',
    );
  }
  if (run.viewer === null || run.viewer === undefined)
    check('the viewer saw frames from the host', `the viewer gave no summary (see ${run.logs}/viewer.log)`);
  else
    check(
      'the viewer saw frames from the host',
      run.frames.distinct === 0 &&
        `the viewer saw no frame from the host (${run.frames.frames} frames, ${run.frames.black} black)`,
    );
  if (run.recorder === null || run.recorder === undefined) {
    check(
      "the recorder heard the tone's markers",
      `the recorder gave no summary (see ${run.logs}/recorder.log)`,
    );
    return checks;
  }
  if (!(run.recorder.markers > 0)) {
    check(
      "the recorder heard the tone's markers",
      `the recorder heard no marker of the host's tone (${run.recorder.frames} frames, ${run.recorder.silentFrames} silent)`,
    );
    return checks;
  }
  check("the recorder heard the tone's markers", null);
  const first = run.samples.firstDifference;
  check(
    "every recorded sample is the host's tone",
    run.samples.error
      ? `the recording could not be read: ${run.samples.error}`
      : run.samples.compared === 0
        ? 'no recorded frame of the tone could be compared'
        : run.samples.differing > 0 &&
          `${run.samples.differing} recorded audio frames differ from the host's tone (first: frame ${first.frame}, program position ${first.position})`,
  );
  return checks;
}

// What the machine kept goes into the output folder before the machine's
// folder goes: its system log and its extensions' logs (<root>/Logs). The
// processes' own logs that stayed empty are removed rather than kept empty.
function keepEvidence(run) {
  try {
    fs.cpSync(path.join(run.machine.root, 'Logs'), path.join(run.output, 'machine-logs'), {
      recursive: true,
    });
  } catch {
    // a machine that never started has no log to keep
  }
  let names = [];
  try {
    names = fs.readdirSync(run.logs);
  } catch {
    return;
  }
  for (const name of names) {
    const file = path.join(run.logs, name);
    try {
      if (fs.statSync(file).size === 0) fs.unlinkSync(file);
    } catch {
      // gone already
    }
  }
}

// `beforeRemove()` runs once the machine is down, while its folder (the
// system log) is still there.
async function takeDown(run, beforeRemove = () => {}) {
  const { machine } = run;
  if (run.keep) {
    for (const name of ['host', 'viewer', 'recorder']) await machine.stop(name);
    machine.writeRecord();
    run.leftovers = null;
    return;
  }
  await machine.down();
  keepEvidence(run);
  beforeRemove();
  run.leftovers = machine.leftovers();
  if (run.leftovers.length === 0) machine.removeFolder();
}

// The whole run: up, streaming, down. `everySecond` as for stream().
// Returns the functional failures (none when interrupted: the caller reports that).
async function runMachine(run, { everySecond, beforeRemove } = {}) {
  const { built } = run;
  const failures = [];
  say(`machine root:  ${run.machine.root}`);
  try {
    const service = await run.interruptible(run.machine.startService());
    say(`service:       OstrelPlatformService (pid ${service.pid}), trusting ${built.anchor}`);
    const audio = await run.interruptible(run.machine.startAudioServer());
    say(
      `audio server:  OstrelAudioServer (pid ${audio.pid}), ${audio.plugIns} plug-in, devices ${audio.devices.join(', ')}`,
    );
    await activateAndStart(run);
    await stream(run, everySecond);
  } catch (error) {
    if (!(error instanceof Interrupted)) failures.push(error.message);
  }
  try {
    // Interrupted during the streaming: the host was told and ends with its summary.
    const host = run.machine.children.get('host');
    if (host && run.hostSummary === null && host.exitCode === null) {
      const summary = host.lines.nextJson((line) => line.summary === true);
      await run.machine.stop('host', 'SIGINT');
      run.hostSummary = await within(summary, 1000, '').catch(() => null);
    }
    await endConferencingApplication(run);
    if (failures.length === 0 && run.hostSummary) {
      run.checks = functionalChecks(run);
      failures.push(...run.checks.filter(({ failure }) => failure).map(({ failure }) => failure));
    }
    // The platform says why, while its log is there; a run the user cut
    // short is no camera fault, and the summary says so instead.
    if (!run.interruptedBy) run.whyBlack = whyBlack(run.machine, run.frames);
  } catch (error) {
    // Whatever the machine left to read, it still goes down in order.
    failures.push(`the run could not be read to its end: ${error.message}`);
  }
  await takeDown(run, beforeRemove);
  const leftover =
    run.leftovers?.length > 0
      ? `left running after the machine went down: ${run.leftovers.join(', ')}`
      : null;
  if (leftover) failures.push(leftover);
  if (run.leftovers !== null) run.checks?.push({ check: 'nothing was left running', failure: leftover });
  return failures;
}

module.exports = { newRun, runMachine, signalNumbers, Interrupted, repository, say };
