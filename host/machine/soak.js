#!/usr/bin/env node
'use strict';
// The soak run: the main command's whole machine for a long time (10 minutes
// by default), then a verdict on what only shows over time: picture and
// sound do not drift apart, no process's resident memory grows, the viewer
// sees the host's frames, no audio cycle is missed. One progress line every
// ten seconds, a table of figures, and the machine taken down with nothing
// left behind, also on Ctrl-C.
//
//   node host/machine/soak.js [--seconds S] [--output DIR] [--build-dir DIR] [--chaos [--seed N] [--faults K,...]]
//
// With --chaos, the same machine through faults at seeded random moments
// (Chaos.js; --faults names the kinds, all by default): its own table
// instead of the soak's figures.
//
// Exit status 0 when every figure met its goal and every functional check of
// the main command passed, 1 with the reasons otherwise, 2 for bad options,
// 130 after SIGINT (143 after SIGTERM).
const fs = require('node:fs');
const path = require('node:path');
const { processesOnRoot } = require('./Machine.js');
const figures = require('./RunFigures.js');
const soak = require('./SoakFigures.js');
const { soakGoals } = require('./DesignedRanges.js');
const { newRun, runMachine, say } = require('./MachineRun.js');
const command = require('./MachineCommand.js');
const { writeReport } = require('./RunReport.js');
const { chaosAndReport } = require('./Chaos.js');
const { parseFaultKinds } = require('./ChaosFigures.js');

const usage =
  'usage: scripts/soak [--seconds S] [--output DIR] [--no-build --build-dir DIR] [--chaos [--seed N] [--faults K,...]]';

function parseOptions() {
  const { values, ...options } = command.parseMachineOptions({
    own: {
      chaos: { type: 'boolean', default: false },
      seed: { type: 'string' },
      faults: { type: 'string' },
    },
    seconds: '600',
    folder: 'soak',
    checkSeconds: (seconds) =>
      seconds >= 5 ? null : '--seconds must be at least 5 (the figures compare fifths of the run)',
  });
  const seed = values.seed === undefined ? null : Number(values.seed);
  if (seed !== null && !(Number.isInteger(seed) && seed >= 0 && seed < 2 ** 32))
    throw new command.UsageError('--seed must be a whole number from 0 to 4294967295');
  if ((seed !== null || values.faults !== undefined) && !values.chaos)
    throw new command.UsageError('--seed and --faults are for a chaos run (--chaos)');
  let faults;
  try {
    faults = values.faults === undefined ? undefined : parseFaultKinds(values.faults);
  } catch (error) {
    throw new command.UsageError(`--faults: ${error.message}`);
  }
  return { ...options, keep: false, chaos: values.chaos, seed, faults };
}

function residentKb(pid) {
  try {
    const match = /^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) : null;
  } catch {
    return null; // gone
  }
}

// The camera extension runs as the service's child, on the machine's root.
function extensionPid(root) {
  for (const { pid } of processesOnRoot(root)) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`).includes('.systemextension/')) return pid;
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}

// Resident memory of every process of the machine, once a second. A process
// whose pid changes (the extension started again) is noted, since its memory
// then starts over.
class MemorySamples {
  constructor(run) {
    this.run = run;
    this.samples = new Map(); // name -> [{ second, kb }]
    this.pids = new Map(); // name -> pid
    this.restarts = new Map(); // name -> count
  }

  currentPids() {
    const { machine, relayPid } = this.run;
    const child = (name) => machine.children.get(name)?.pid ?? null;
    let extension = this.pids.get('extension');
    if (!extension || residentKb(extension) === null) extension = extensionPid(machine.root);
    return {
      service: child('service'),
      'audio server': child('audio-server'),
      extension,
      bridge: relayPid,
      host: child('host'),
      viewer: child('viewer'),
      recorder: child('recorder'),
    };
  }

  sample(second) {
    for (const [name, pid] of Object.entries(this.currentPids())) {
      if (!this.samples.has(name)) this.samples.set(name, []);
      const kb = pid ? residentKb(pid) : null;
      if (kb === null) continue;
      const known = this.pids.get(name);
      if (known !== undefined && known !== pid) this.restarts.set(name, (this.restarts.get(name) ?? 0) + 1);
      this.pids.set(name, pid);
      this.samples.get(name).push({ second, kb });
    }
  }
}

// What the viewer's frames log and the recorder's markers log hold, for the figures.
function deliveries(run) {
  const frames = [];
  const seen = new Set();
  for (const frame of figures.readJsonLines(run.framesLog)) {
    if (frame.delivery !== 'first') continue;
    frames.push({ hostTime: frame.hostTime, latencyMs: (frame.deliveryTime - frame.hostTime) / 1e6 });
    if (!frame.black) seen.add(frame.sequence);
  }
  const markers = figures.readJsonLines(run.markersLog).map((marker) => ({
    hostTime: marker.hostTime,
    delayMs: marker.delayNanoseconds / 1e6,
  }));
  return { frames, seen, markers };
}

const mb = (kb) => (kb === null || kb === undefined ? 'n/a' : `${(kb / 1024).toFixed(1)} MB`);
const verdict = (figure) => (figure.pass ? 'pass' : 'FAIL');

// [figure, measured, goal, verdict] rows and the reasons of those that missed.
function soakTable(run, memory, audioLog) {
  const { frames, seen, markers } = deliveries(run);
  const rows = [];
  const reasons = [];
  const add = (name, figure, measured, goal) => {
    rows.push([name, measured, goal, verdict(figure)]);
    if (!figure.pass) reasons.push(`${name}: ${figure.reason}`);
  };

  const drift = soak.pictureToSoundDrift(frames, markers);
  const window = drift.windowS === undefined ? '' : ` (${drift.windowS.toFixed(0)} s windows)`;
  add(
    'picture-to-sound drift',
    drift,
    drift.drift === undefined
      ? 'n/a'
      : `first ${figures.signedMs(drift.first)}, last ${figures.signedMs(drift.last)}: ${figures.signedMs(drift.drift)}${window}`,
    soakGoals.drift.goal,
  );

  for (const [name, samples] of memory.samples) {
    const flat = soak.memoryFlatness(samples);
    const restarted = memory.restarts.get(name);
    if (restarted) {
      flat.pass = false;
      flat.reason = `started again ${restarted} times during the run`;
    }
    const measured =
      flat.change === undefined
        ? `${samples.length} samples`
        : `${mb(flat.second)} -> ${mb(flat.last)} (${flat.change >= 0 ? '+' : ''}${(flat.change * 100).toFixed(1)} %)`;
    add(`memory: ${name}`, flat, measured, soakGoals.memory.goal);
  }

  const hostCounts = [...run.hostCountsBySecond, ...(run.hostSummary ? [run.hostSummary] : [])];
  const coverage = soak.framesSeen(hostCounts, seen);
  add(
    'host frames seen by viewer',
    coverage,
    coverage.ratio === undefined
      ? 'n/a'
      : `${coverage.found} of ${coverage.expected} (${(coverage.ratio * 100).toFixed(2)} %) over ${coverage.secondsCounted} s at 30 fps`,
    soakGoals.framesSeen.goal,
  );

  const cycles = soak.audioCycles({
    recorderMissed: run.recorder?.cyclesMissed,
    logCounts: audioLog,
    pids: { bridge: run.relayPid, recorder: run.machine.children.get('recorder')?.pid },
  });
  const count = (value) => (value === null ? 'n/a' : value);
  add(
    'audio cycles missed',
    cycles,
    `recorder gaps ${count(cycles.recorderGaps)}; server: bridge ${count(cycles.bridgeMissed)} missed ${count(cycles.bridgeOverrun)} overrun, recorder ${count(cycles.recorderMissed)} missed ${count(cycles.recorderOverrun)} overrun, ${cycles.serverSkipped} skipped`,
    soakGoals.audioCycles.goal,
  );
  return { rows, reasons };
}

async function soakAndReport(options, built) {
  const run = newRun(options, built);
  run.hostCountsBySecond = [];
  run.onHostProgress = (line) => run.hostCountsBySecond.push(line);
  const memory = new MemorySamples(run);
  let audioLog = { ios: [], skipped: 0 };
  say(`soak:          ${options.seconds} s of the whole machine; resident memory sampled each second`);
  const failures = await runMachine(run, {
    everySecond: (second) => {
      memory.sample(second);
      if (second % 10 === 0) say(figures.progressLine(second, run.hostProgress, run.frames, null));
    },
    // Read before the machine's folder goes (its logs are kept in the
    // output's machine-logs/ like every run's).
    beforeRemove: () => {
      try {
        const log = path.join(run.machine.root, 'Logs', 'system.log');
        audioLog = soak.audioLogCounts(fs.readFileSync(log, 'utf8'));
      } catch {
        // no log: every count stays unknown and the figure says so
      }
    },
  });

  // The series behind the memory figures, for a look at where a process grew.
  const series = [...memory.samples].flatMap(([name, samples]) =>
    samples.map((sample) => JSON.stringify({ process: name, ...sample })),
  );
  fs.writeFileSync(path.join(run.output, 'memory.jsonl'), series.map((line) => line + '\n').join(''));

  say('');
  say(command.closingTitle(run, 'Soak'));
  const { rows, reasons } = soakTable(run, memory, audioLog);
  say(command.formatTable(['figure', 'measured', 'goal', 'verdict'], rows));
  const all = [...failures, ...(run.interruptedBy ? [] : reasons)];
  // The table as printed, row by row, beside the run's other files.
  const summary = {
    interruptedBy: run.interruptedBy,
    rows: rows.map(([figure, measured, goal, verdict]) => ({ figure, measured, goal, verdict })),
    failures: all,
  };
  command.writeSummary(run, summary, all);
  const report = command.writeRunReport(run, writeReport, {
    kind: 'soak',
    header: ['figure', 'measured', 'goal', 'verdict'],
    rows,
    failures: all,
    memory: memory.samples,
  });
  say('');
  say(`logs and files: ${run.output} (the table in summary.json)`);
  if (report) say(`report:         ${report}`);
  return command.exitStatus(
    run,
    all,
    'OK: every figure met its goal; the machine is down and nothing is left running.',
  );
}

// Made as the main command makes its folder, so a mistake in the path is a
// sentence; the soak writes over an earlier soak's files.
command.machineCommand({
  name: 'soak',
  usage,
  parseOptions,
  force: () => true,
  run: (options, built) => (options.chaos ? chaosAndReport(options, built) : soakAndReport(options, built)),
});
