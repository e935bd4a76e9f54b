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
const { parseArgs } = require('node:util');
const path = require('node:path');
const { builtPrograms, missingPrograms, downFromRecord, keptMachines } = require('./Machine.js');
const figures = require('./RunFigures.js');
const { newRun, runMachine, signalNumbers, repository, say } = require('./MachineRun.js');
const { whyBlackLines } = require('./WhyBlack.js');
const { prepareOutput, OutputError } = require('./OutputFolder.js');
const fs = require('node:fs');

class UsageError extends Error {}

function parseOptions() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        seconds: { type: 'string', default: '10' },
        output: { type: 'string' },
        force: { type: 'boolean', default: false },
        'build-dir': { type: 'string', default: path.join(repository, 'build', 'release') },
        'keep-running': { type: 'boolean', default: false },
        'no-build': { type: 'boolean', default: false }, // the build is scripts/run's part
        down: { type: 'string' },
        list: { type: 'boolean', default: false },
        'down-all': { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
        'check-options': { type: 'boolean', default: false }, // scripts/run, before it builds
      },
    }));
  } catch (error) {
    // Node's own words ("Unknown option '--x'"), without its error code.
    throw new UsageError(error.message.replace(/\. To specify a positional argument.*$/s, ''));
  }
  const seconds = Number(values.seconds);
  if (!(seconds > 0)) throw new UsageError('--seconds must be a positive number');
  const build = path.resolve(values['build-dir']);
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  const output = path.resolve(values.output ?? path.join(build, 'run', stamp));
  return {
    seconds,
    build,
    output,
    // A run's own folder, named by the time it started, is new: were two
    // started in one second, the second writes beside the first's files.
    force: values.force || values.output === undefined,
    keep: values['keep-running'],
    down: values.down,
    list: values.list,
    downAll: values['down-all'],
    help: values.help,
    checkOnly: values['check-options'],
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

// Every figure of the printed summary, as printed and as numbers, beside the
// run's other evidence.
function writeSummary(run, rows, failures) {
  const frames = run.frames;
  const audioDelay = figures.audioDelayMs(run.recorder);
  const summary = {
    interruptedBy: run.interruptedBy,
    rows: Object.fromEntries(rows),
    figures: {
      host: run.hostSummary ?? run.hostProgress ?? null,
      viewer: run.viewer ?? null,
      recorder: run.recorder ?? null,
      frames: { received: frames.frames, distinct: frames.distinct, black: frames.black },
      latencyMs: { p50: frames.latency(50), p99: frames.latency(99) },
      steadyLatencyMs: { p50: frames.steadyLatency(50), p99: frames.steadyLatency(99) },
      audioDelayMs: audioDelay,
      pictureToSoundMs: figures.pictureToSoundMs(audioDelay, frames.latency(50)),
      samples: run.samples ?? null,
      leftRunning: run.leftovers,
    },
    failures,
  };
  try {
    fs.writeFileSync(path.join(run.output, 'summary.json'), JSON.stringify(summary, null, 2) + '\n');
  } catch (error) {
    failures.push(`the summary could not be written: ${error.message}`);
  }
}

async function main() {
  let options;
  try {
    options = parseOptions();
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`run: ${error.message}\n${usage}\n`);
    return 2;
  }
  if (options.help) {
    say(usage);
    return 0;
  }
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
  if (options.checkOnly) return 0;
  try {
    prepareOutput(options.output, { force: options.force });
  } catch (error) {
    if (!(error instanceof OutputError)) throw error;
    process.stderr.write(`run: ${error.message}\n`);
    return 2;
  }
  const built = builtPrograms(options.build);
  const missing = missingPrograms(built);
  if (missing.length > 0) {
    process.stderr.write(`run: not built: ${missing.join(', ')}\n`);
    return 1;
  }

  const run = newRun(options, built);
  const failures = await runMachine(run);

  return report(run, failures);
}

// The summary, where the files are, and the exit status.
function report(run, failures) {
  say('');
  say(run.interruptedBy ? `Summary (interrupted by ${run.interruptedBy}):` : 'Summary:');
  const rows = summaryRows(run);
  say(figures.table(rows));
  writeSummary(run, rows, failures);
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
  say(
    `OK: frames and audio arrived; ${run.keep ? 'the machine is still up' : 'the machine is down and nothing is left running'}.`,
  );
  return 0;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    process.stderr.write(`run: ${error.stack ?? error}\n`);
    process.exit(1);
  },
);
