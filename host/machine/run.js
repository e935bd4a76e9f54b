#!/usr/bin/env node
'use strict';
// The main command's machine: on a fresh root in a temporary folder it starts
// the platform service and the audio server with the built plug-in, runs the
// example host (giving the camera's approval as a person would, with the
// control command), and the viewer and the recorder as the conferencing
// application; one line of progress a second, a summary table, then the
// machine goes down with nothing left behind, on every way out.
//
//   node host/machine/run.js [--seconds S] [--output DIR [--force]] [--build-dir DIR] [--keep-running]
//   node host/machine/run.js --down FOLDER
//
// Exit status 0 when every functional check passed, 1 with the reasons when
// one failed, 2 for bad options, 130 after SIGINT (143 after SIGTERM).
const path = require('node:path');
const fs = require('node:fs');
const { downFromRecord, keptMachines } = require('./Machine.js');
const figures = require('./RunFigures.js');
const { newRun, runMachine, repository, say } = require('./MachineRun.js');
const { whyBlackLines } = require('./WhyBlack.js');
const command = require('./MachineCommand.js');
const designed = require('./DesignedRanges.js');
const { writeReport } = require('./RunReport.js');

function parseOptions() {
  const { values, ...options } = command.parseMachineOptions({
    seconds: '10',
    folder: 'run',
    checkSeconds: (seconds) => (seconds > 0 ? null : '--seconds must be a positive number'),
    own: {
      force: { type: 'boolean', default: false },
      'keep-running': { type: 'boolean', default: false },
      down: { type: 'string' },
      list: { type: 'boolean', default: false },
      'down-all': { type: 'boolean', default: false },
    },
  });
  return {
    ...options,
    // A run's own folder, named by the time it started, is new: were two
    // started in one second, the second writes beside the first's files.
    force: values.force || values.output === undefined,
    keep: values['keep-running'],
    down: values.down,
    list: values.list,
    downAll: values['down-all'],
  };
}

const usage = `usage: scripts/run [--seconds S] [--output DIR [--force]] [--keep-running] [--no-build --build-dir DIR]
       scripts/run --down FOLDER   (takes down a machine left by --keep-running)
       scripts/run --list          (the machines kept running on this host)
       scripts/run --down-all      (takes every one of them down)`;

function summaryRows(run) {
  const host = run.hostSummary ?? run.hostProgress ?? {};
  const frames = run.frames;
  const recorder = run.recorder ?? {};
  const audioDelay = figures.audioDelayMs(run.recorder);
  const offset = figures.pictureToSoundMs(audioDelay, frames.latency(50));
  const rows = [
    ['frames sent', `${host.framesSent ?? 0} (skipped ${host.framesSkipped ?? 0})`],
    ['frames accepted', `${host.framesAccepted ?? 0} (dropped ${host.framesDropped ?? 0})`],
    [
      'frames seen by viewer',
      `${frames.distinct} distinct of ${frames.frames} received, ${frames.black} black, ${run.viewer?.framesLost ?? 'n/a'} sequence gaps`,
    ],
    ['viewer rate', run.viewer?.fps != null ? `${run.viewer.fps.toFixed(1)} fps` : 'n/a'],
    ['latency p50 / p99', `${figures.ms(frames.latency(50))} / ${figures.ms(frames.latency(99))}`],
    [
      'steady p50 / p99',
      `${figures.ms(frames.steadyLatency(50))} / ${figures.ms(frames.steadyLatency(99))} (after the first second)`,
    ],
    [
      'audio sent',
      `${host.audioFramesSent ?? 0} frames (${host.audioBlocksAccepted ?? 0} blocks accepted, ${host.audioBlocksRefused ?? 0} refused)`,
    ],
    [
      'audio recorded',
      `${recorder.frames ?? 0} frames, ${recorder.markers ?? 0} markers, ${recorder.cyclesMissed ?? 'n/a'} cycles missed`,
    ],
    [
      'audio samples',
      run.samples?.compared !== undefined
        ? `${run.samples.compared} frames compared with the tone, ${run.samples.differing} differ, ${run.samples.discontinuities} jumps`
        : 'n/a',
    ],
    ['audio delay (median)', figures.ms(audioDelay)],
    [
      'picture-to-sound',
      `${figures.signedMs(offset)}${offset === null ? '' : ' (sound later than picture when positive)'}`,
    ],
    [
      'picture-to-sound (flash/beep)',
      run.flashToBeep?.medianMs == null
        ? 'n/a'
        : `${figures.signedMs(run.flashToBeep.medianMs)} (median of ${run.flashToBeep.pairs.length} flashes seen and beeps heard)`,
    ],
    [
      'left running',
      run.leftovers === null
        ? 'kept running (--keep-running)'
        : run.leftovers.length === 0
          ? 'nothing'
          : run.leftovers.join(', '),
    ],
  ];
  return rows;
}

// The figures the design bounds (DesignedRanges.js), by their keys there.
function designValues(run) {
  const host = run.hostSummary ?? run.hostProgress ?? null;
  const frames = run.frames;
  const audioDelay = figures.audioDelayMs(run.recorder);
  const count = (value) => (typeof value === 'number' ? value : null);
  return {
    framesSkipped: count(host?.framesSkipped),
    framesDropped: count(host?.framesDropped),
    // Unknown until the viewer saw one of the host's pictures.
    blackAmidHostFrames: frames.blackSincePicture === null ? null : frames.blackAmid,
    viewerFps: count(run.viewer?.fps),
    latencyP50: frames.latency(50),
    latencyP99: frames.latency(99),
    steadyLatencyP50: frames.steadyLatency(50),
    steadyLatencyP99: frames.steadyLatency(99),
    audioBlocksRefused: count(host?.audioBlocksRefused),
    recorderCyclesMissed: count(run.recorder?.cyclesMissed),
    samplesDiffering: count(run.samples?.differing),
    sampleJumps: count(run.samples?.discontinuities),
    audioDelayMs: audioDelay,
    pictureToSoundMs: figures.pictureToSoundMs(audioDelay, frames.latency(50)),
    flashToBeepMs: run.flashToBeep?.medianMs ?? null,
  };
}

// Every figure of the printed summary, as printed and as numbers, beside the
// run's other evidence; each bounded figure with its designed range.
function writeRunSummary(run, rows, values, failures) {
  const frames = run.frames;
  const audioDelay = figures.audioDelayMs(run.recorder);
  const summary = {
    interruptedBy: run.interruptedBy,
    rows: Object.fromEntries(rows.map(([label, measured]) => [label, measured])),
    design: Object.fromEntries(rows.map(([label, , design, verdict]) => [label, { design, verdict }])),
    figures: {
      host: run.hostSummary ?? run.hostProgress ?? null,
      viewer: run.viewer ?? null,
      recorder: run.recorder ?? null,
      frames: { received: frames.frames, distinct: frames.distinct, black: frames.black },
      latencyMs: { p50: frames.latency(50), p99: frames.latency(99) },
      steadyLatencyMs: { p50: frames.steadyLatency(50), p99: frames.steadyLatency(99) },
      audioDelayMs: audioDelay,
      pictureToSoundMs: figures.pictureToSoundMs(audioDelay, frames.latency(50)),
      flashToBeep: run.flashToBeep
        ? {
            medianMs: run.flashToBeep.medianMs,
            flashes: frames.flashes.length,
            beeps: run.beeps.length,
            pairs: run.flashToBeep.pairs,
          }
        : null,
      samples: run.samples ?? null,
      leftRunning: run.leftovers,
      designed: designed.designedFigures(values),
    },
    failures,
  };
  command.writeSummary(run, summary, failures);
}

// What needs no machine: the kept machines listed or taken down.
async function otherwise(options) {
  if (options.list) {
    const kept = keptMachines();
    if (kept.length === 0) say('No machine is kept running on this host.');
    for (const machine of kept) {
      const age =
        machine.ageSeconds < 120 ? `${machine.ageSeconds} s` : `${Math.round(machine.ageSeconds / 60)} min`;
      say(`${machine.folder}  (up ${age}; running: ${machine.running.join(', ') || 'nothing'})`);
      say(`  OSTREL_PLATFORM_ROOT=${machine.root}`);
    }
    return 0;
  }
  if (options.downAll) {
    let code = 0;
    for (const machine of keptMachines()) {
      const left = await downFromRecord(machine.folder);
      if (left.length > 0) {
        process.stderr.write(`run: ${machine.folder}: still running: ${left.join(', ')}\n`);
        code = 1;
      } else {
        say(`machine ${machine.folder} taken down`);
      }
    }
    return code;
  }
  if (options.down) {
    const folder = path.resolve(options.down);
    if (!fs.existsSync(path.join(folder, 'machine.json'))) {
      process.stderr.write(
        `run: ${folder} is no machine left up by --keep-running (it holds no machine.json)\n`,
      );
      return 2;
    }
    const left = await downFromRecord(folder);
    if (left.length > 0) {
      process.stderr.write(`run: still running: ${left.join(', ')}\n`);
      return 1;
    }
    say(`machine ${options.down} taken down`);
    return 0;
  }
  return undefined;
}

// The summary, where the files are, and the exit status.
async function runAndReport(options, built) {
  const run = newRun(options, built);
  const failures = await runMachine(run);
  say('');
  say(command.closingTitle(run, 'Summary'));
  const values = designValues(run);
  const rows = summaryRows(run).map(([label, measured]) => {
    const { design, verdict } = designed.designOf(label, values);
    return [label, measured, design, verdict];
  });
  const header = ['figure', 'measured', 'design', 'verdict'];
  say(command.formatTable(header, rows));
  writeRunSummary(run, rows, values, failures);
  const report = command.writeRunReport(run, writeReport, { kind: 'run', header, rows, failures });
  if (run.whyBlack) for (const line of ['', ...whyBlackLines(run.whyBlack)]) say(line);
  else if (run.interruptedBy && run.frames.distinct === 0) {
    say('');
    say(
      `The run was ended by ${run.interruptedBy} before the viewer saw a frame of the host: nothing to diagnose.`,
    );
  }
  say('');
  say(`snapshots:     ${run.snapshots}`);
  say(`recording:     ${run.recording}`);
  say(`logs:          ${run.logs} (the machine's own: ${path.join(run.output, 'machine-logs')})`);
  say(`summary:       ${path.join(run.output, 'summary.json')}`);
  if (report) say(`report:        ${report}`);
  if (run.keep) {
    say('');
    say(`The machine is still up (platform service and audio server). Point another process at it with`);
    say(`  OSTREL_PLATFORM_ROOT=${run.machine.root}`);
    say(`  (a host also needs OSTREL_PLATFORM_MAIN_BUNDLE=${run.built.app})`);
    say(`e.g. OSTREL_PLATFORM_ROOT=${run.machine.root} ${run.built.viewer} --seconds 5`);
    say(`Take it down with:  ${path.join(repository, 'scripts', 'run')} --down ${run.machine.folder}`);
  }
  return command.exitStatus(
    run,
    failures,
    `OK: frames and audio arrived; ${run.keep ? 'the machine is still up' : 'the machine is down and nothing is left running'}.`,
  );
}

command.machineCommand({
  name: 'run',
  usage,
  parseOptions,
  force: (options) => options.force,
  otherwise,
  run: runAndReport,
});
