'use strict';
// The chaos run (`scripts/soak --chaos`): the soak's whole machine, with a
// fault at the moments of a seeded schedule (ChaosFigures.js): a process
// SIGKILLed (the bridge, the camera extension, the audio server, the
// platform service, the viewer or the recorder) or a reader stopped for a
// few seconds. The runner starts again what the system or a user would:
// the service and the audio server as daemons, the viewer and the recorder
// as applications (each new one with its own logs and files); the platform
// relaunches the extension and the host library's supervision the bridge.
// At the end a table: faults by kind, the time from each fault to frames and
// sound flowing again, frames and samples that are not the host's, each
// process's descriptors, mapped surfaces and memory after the first minute
// against the end, and what is left.
const fs = require('node:fs');
const path = require('node:path');
const { processesOnRoot } = require('./Machine.js');
const figures = require('./RunFigures.js');
const chaos = require('./ChaosFigures.js');
const { checkRecording } = require('./RecordingCheck.js');
const { checkSnapshots } = require('./SnapshotCheck.js');
const { newRun, runMachine, say } = require('./MachineRun.js');
const command = require('./MachineCommand.js');

const now = () => process.hrtime.bigint();

function onRootByExecutable(root, matches) {
  for (const { pid } of processesOnRoot(root)) {
    try {
      if (matches(fs.readlinkSync(`/proc/${pid}/exe`))) return pid;
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}

function processFigures(pid) {
  try {
    const descriptors = fs.readdirSync(`/proc/${pid}/fd`).length;
    const surfaces = new Set();
    for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n'))
      if (line.includes('/memfd:IOSurface')) surfaces.add(line.split(/\s+/)[4]);
    const rss = /^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return { pid, descriptors, surfaces: surfaces.size, residentKb: rss ? Number(rss[1]) : null };
  } catch {
    return null; // gone meanwhile
  }
}

class ChaosRun {
  constructor(run, schedule) {
    this.run = run;
    this.schedule = schedule;
    this.faults = []; // { kind, reader, at, end, pid, note }
    this.timers = [];
    this.viewers = [{ framesLog: run.framesLog, snapshots: run.snapshots }];
    this.recorders = [{ recording: run.recording, markersLog: run.markersLog }];
    this.firstMinute = null;
    this.end = null;
    this.started = null;
    this.pending = Promise.resolve();
    this.restarts = []; // { name, previousPid, pid, attempt, afterFault, at }
  }

  pids() {
    const { machine, built } = this.run;
    const child = (name) => {
      const process = machine.children.get(name);
      return process && process.exitCode === null && process.signalCode === null ? process.pid : null;
    };
    return {
      service: child('service'),
      'audio server': child('audio-server'),
      extension: onRootByExecutable(machine.root, (exe) => exe.includes('.systemextension/')),
      bridge: onRootByExecutable(machine.root, (exe) => exe === built.relay),
      host: child('host'),
      viewer: child('viewer'),
      recorder: child('recorder'),
    };
  }

  sampleProcesses() {
    const sample = {};
    for (const [name, pid] of Object.entries(this.pids())) sample[name] = pid ? processFigures(pid) : null;
    return sample;
  }

  streaming() {
    const host = this.run.machine.children.get('host');
    return host && host.exitCode === null && this.run.hostSummary === null && !this.run.interruptedBy;
  }

  everySecond(second) {
    if (this.started === null) {
      this.started = now() - 1_000_000_000n;
      for (const name of ['service', 'audio-server', 'viewer', 'recorder']) this.keepAlive(name);
      for (const fault of this.schedule) {
        const due = Number(this.started + BigInt(Math.round(fault.at * 1e9)) - now()) / 1e6;
        this.timers.push(setTimeout(() => this.inject(fault), Math.max(0, due)));
      }
    }
    // After the first minute, each process as soon as it runs then (the
    // bridge may be between two runs at that second).
    if (second >= Math.min(60, Math.floor(this.run.seconds / 2))) {
      this.firstMinute ??= {};
      for (const [name, sample] of Object.entries(this.sampleProcesses()))
        if (!this.firstMinute[name]) this.firstMinute[name] = sample;
    }
    // The end's figures while everything still runs, as late as the host streams.
    if (second <= this.run.seconds - 1) this.end = this.sampleProcesses();
    if (second % 10 === 0)
      say(
        `${figures.progressLine(second, this.run.hostProgress, this.run.frames, null)}; faults ${this.faults.length}`,
      );
  }

  // One at a time: a restart finishes before the next fault.
  inject(fault) {
    this.pending = this.pending
      .then(() => this.injectNow(fault))
      .catch((error) => {
        say(`chaos:         ${fault.kind} at ${fault.at} s: ${error.message}`);
      });
  }

  async injectNow(fault) {
    if (!this.streaming()) return;
    const { machine } = this.run;
    const target = fault.kind === 'reader stopped' ? fault.reader : fault.kind;
    const pid = this.pids()[target];
    const record = { kind: fault.kind, reader: fault.reader ?? null, at: fault.at, pid, start: now() };
    this.faults.push(record);
    if (!pid) {
      record.end = now();
      record.note = `no ${target} was running`;
      say(`chaos:         ${fault.at.toFixed(1)} s: ${fault.kind}: ${record.note}`);
      return;
    }
    if (fault.kind === 'reader stopped') {
      process.kill(pid, 'SIGSTOP');
      say(
        `chaos:         ${fault.at.toFixed(1)} s: SIGSTOP ${target} (pid ${pid}) for ${fault.stopSeconds} s`,
      );
      await new Promise((resolve) => setTimeout(resolve, fault.stopSeconds * 1000));
      process.kill(pid, 'SIGCONT');
      record.end = now();
      return;
    }
    process.kill(pid, 'SIGKILL');
    record.end = now();
    say(`chaos:         ${fault.at.toFixed(1)} s: SIGKILL ${target} (pid ${pid})`);
    // What the runner starts again, it starts once the process has ended (keepAlive).
  }

  // The service and the audio server are the system's daemons: whenever
  // one ends during the streaming (killed, or the audio server ending with
  // the service it served), the runner starts it again, as the system
  // would. The viewer and the recorder are applications a user opens again.
  keepAlive(name) {
    const child = this.run.machine.children.get(name);
    if (!child) return;
    child.ended.then(() => {
      if (!this.streaming() || this.run.machine.children.get(name) !== child) return;
      // A program that ends at once (its service not there yet) is not started in a loop.
      const last = this.restarts.findLast((restart) => restart.name === name);
      const waitMs = last ? Math.max(0, 1000 - Number(now() - last.at) / 1e6) : 0;
      this.pending = this.pending
        .then(() => new Promise((resolve) => setTimeout(resolve, waitMs)))
        .then(() => this.restart(name, child.pid))
        .catch(() => {});
    });
  }

  async restart(name, previousPid) {
    const { machine } = this.run;
    const starts = {
      service: () => machine.startService(),
      'audio-server': () => machine.startAudioServer(),
      viewer: () => this.startViewer(),
      recorder: () => this.startRecorder(),
    };
    const fault = this.faults.findLast((record) => record.pid === previousPid);
    for (let attempt = 1; attempt <= 10 && this.streaming(); ++attempt) {
      try {
        await starts[name]();
        const pid = machine.children.get(name).pid;
        this.restarts.push({ name, previousPid, pid, attempt, afterFault: fault !== undefined, at: now() });
        say(`chaos:         ${name} started again (pid ${pid}${attempt > 1 ? `, attempt ${attempt}` : ''})`);
        this.keepAlive(name);
        return;
      } catch (error) {
        say(`chaos:         ${name} did not start again (attempt ${attempt}): ${error.message}`);
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    }
  }

  startViewer() {
    const { run } = this;
    const n = this.viewers.length + 1;
    const viewer = {
      framesLog: path.join(run.output, `viewer-frames-${n}.jsonl`),
      snapshots: path.join(run.output, `snapshots-${n}`),
    };
    fs.mkdirSync(viewer.snapshots, { recursive: true });
    this.viewers.push(viewer);
    run.frames = new figures.FramesLog(viewer.framesLog); // the progress line follows the viewer open now
    run.machine.start(
      'viewer',
      run.built.viewer,
      [
        '--snapshot-every',
        '30',
        '--snapshots',
        viewer.snapshots,
        '--frames-log',
        viewer.framesLog,
        '--quiet',
      ],
      run.machine.env(),
    );
  }

  startRecorder() {
    const { run } = this;
    const n = this.recorders.length + 1;
    const recorder = {
      recording: path.join(run.output, `recording-${n}.wav`),
      markersLog: path.join(run.output, `recorder-markers-${n}.jsonl`),
    };
    this.recorders.push(recorder);
    run.machine.start(
      'recorder',
      run.built.recorder,
      [
        '--seconds',
        String(run.seconds + 60),
        '--output',
        recorder.recording,
        '--markers-log',
        recorder.markersLog,
      ],
      run.machine.env(),
    );
  }

  stopInjecting() {
    for (const timer of this.timers) clearTimeout(timer);
    return this.pending;
  }
}

const seconds = (value) => (value === null ? 'n/a' : `${value.toFixed(2)} s`);
const mb = (kb) => (kb === null || kb === undefined ? 'n/a' : `${(kb / 1024).toFixed(1)} MB`);

// The table's rows and the reasons of the goals missed.
function chaosTable(chaosRun, leftovers) {
  const frames = chaosRun.viewers.flatMap((viewer) => figures.readJsonLines(viewer.framesLog));
  const markers = chaosRun.recorders.flatMap((recorder) => figures.readJsonLines(recorder.markersLog));
  const recovered = chaos.recoveries(chaosRun.faults, frames, markers);
  const rows = [];
  const reasons = [];
  for (const row of chaos.recoveryByKind(recovered)) {
    const figure = ({ p50, max, never }) =>
      `p50 ${seconds(p50)}, max ${seconds(max)}${never > 0 ? `, ${never} never` : ''}`;
    rows.push([
      `fault: ${row.kind}`,
      String(row.count),
      row.count === 0 ? '' : figure(row.frames),
      row.count === 0 ? '' : figure(row.sound),
    ]);
  }
  const all = (key) => recovered.map((fault) => fault[key]).filter((time) => time !== null);
  const overall = (key) => ({
    p50: chaos.percentile(all(key), 0.5),
    max: all(key).length ? Math.max(...all(key)) : null,
  });
  rows.push([
    'all faults',
    String(recovered.length),
    `p50 ${seconds(overall('frames').p50)}, max ${seconds(overall('frames').max)}`,
    `p50 ${seconds(overall('sound').p50)}, max ${seconds(overall('sound').max)}`,
  ]);
  const neverFrames = recovered.filter((fault) => fault.frames === null).length;
  const neverSound = recovered.filter((fault) => fault.sound === null).length;
  if (neverFrames > 0) reasons.push(`frames never flowed again after ${neverFrames} faults`);
  if (neverSound > 0) reasons.push(`sound never flowed again after ${neverSound} faults`);
  for (const key of ['frames', 'sound'])
    if (overall(key).p50 > 2 || overall(key).max > 5)
      reasons.push(`${key} took longer than 2 s (p50) or 5 s (max) to flow again`);

  const snapshots = { compared: 0, differing: 0 };
  for (const viewer of chaosRun.viewers) {
    const checked = checkSnapshots(viewer.snapshots, figures.readJsonLines(viewer.framesLog));
    snapshots.compared += checked.compared;
    snapshots.differing += checked.differing;
    snapshots.firstDifference ??= checked.firstDifference;
  }
  const samples = { compared: 0, differing: 0, unreadable: [] };
  for (const recorder of chaosRun.recorders) {
    try {
      const checked = checkRecording(recorder.recording);
      samples.compared += checked.compared;
      samples.differing += checked.differing;
    } catch (error) {
      samples.unreadable.push(error.message);
    }
  }
  const checks = [
    [
      "frames not the host's",
      `${snapshots.differing} of ${snapshots.compared} snapshots (${chaosRun.viewers.length} viewers)`,
      '0',
    ],
    [
      "samples not the host's",
      `${samples.differing} of ${samples.compared} frames (${chaosRun.recorders.length} recordings${samples.unreadable.length ? `, ${samples.unreadable.length} unreadable` : ''})`,
      '0',
    ],
    [
      'processes left',
      leftovers === null
        ? 'kept'
        : `${leftovers.length}${leftovers.length ? `: ${leftovers.join(', ')}` : ''}`,
      '0',
    ],
  ];
  if (snapshots.differing > 0)
    reasons.push(
      `${snapshots.differing} snapshots differ from the host's frames (first: ${snapshots.firstDifference.file})`,
    );
  if (samples.differing > 0) reasons.push(`${samples.differing} recorded frames differ from the host's tone`);
  if (samples.unreadable.length > 0) reasons.push(`recordings unreadable: ${samples.unreadable.join('; ')}`);
  if (leftovers?.length > 0) reasons.push(`left running: ${leftovers.join(', ')}`);

  const host = chaosRun.run.hostSummary;
  checks.push([
    'host library',
    host
      ? `${host.restarts ?? 0} bridge restarts${host.error ? `; ended with: ${host.error}` : ''}`
      : 'no summary',
    '',
  ]);
  for (const name of ['service', 'audio-server', 'viewer', 'recorder']) {
    const ofName = chaosRun.restarts.filter((restart) => restart.name === name);
    if (ofName.length === 0) continue;
    const afterFault = ofName.filter((restart) => restart.afterFault).length;
    checks.push([
      `${name} started again`,
      `${ofName.length} (${afterFault} after its own fault, ${ofName.length - afterFault} after it ended otherwise)`,
      '',
    ]);
  }

  const processes = chaos
    .processRows(chaosRun.firstMinute, chaosRun.end)
    .map(({ name, before, after, sameProcess }) => {
      const show = (sample) =>
        sample
          ? `${sample.descriptors} fd, ${sample.surfaces} surfaces, ${mb(sample.residentKb)}`
          : 'not running';
      return [
        name,
        show(before),
        show(after),
        before && after ? (sameProcess ? 'same process' : `pid ${before.pid} -> ${after.pid}`) : '',
      ];
    });
  return { rows, checks, processes, recovered, reasons };
}

async function chaosAndReport(options, built) {
  const seed = options.seed ?? chaos.newSeed();
  const schedule = chaos.chaosSchedule({ seed, seconds: options.seconds, kinds: options.faults });
  const run = newRun(options, built);
  const chaosRun = new ChaosRun(run, schedule);
  const repeat = `--seed ${seed}${options.faults ? ` --faults ${options.faults.map((kind) => kind.replace(/ /g, '-')).join(',')}` : ''}`;
  say(
    `chaos:         ${options.seconds} s, ${schedule.length} faults from seed ${seed} (repeat with ${repeat})`,
  );
  fs.writeFileSync(
    path.join(run.output, 'chaos-schedule.json'),
    JSON.stringify({ seed, schedule }, null, 2) + '\n',
  );
  const failures = await runMachine(run, {
    everySecond: (second) => chaosRun.everySecond(second),
    beforeRemove: () => {},
  });
  await chaosRun.stopInjecting();

  say('');
  say(command.closingTitle(run, 'Chaos'));
  const table = chaosTable(chaosRun, run.leftovers);
  say(
    command.formatTable(
      ['fault', 'count', 'to frames at the viewer', 'to sound at the recorder'],
      table.rows,
    ),
  );
  say('');
  say(command.formatTable(['check', 'measured', 'goal'], table.checks));
  say('');
  say(command.formatTable(['process', 'after the first minute', 'at the end', ''], table.processes));
  fs.writeFileSync(
    path.join(run.output, 'chaos-faults.jsonl'),
    table.recovered
      .map(
        (fault) =>
          JSON.stringify(fault, (_, value) => (typeof value === 'bigint' ? Number(value) : value)) + '\n',
      )
      .join(''),
  );
  // The machine's own checks of a run cannot all hold through faults (the
  // host's bridge ends by SIGKILL): they are listed, and only the chaos
  // goals decide.
  if (failures.length > 0) {
    say('');
    say("The run's own checks (informative under faults):");
    for (const failure of failures) say(`  - ${failure}`);
  }
  const summary = {
    seed,
    schedule,
    rows: table.rows,
    checks: table.checks,
    processes: table.processes,
    failures: table.reasons,
    runChecks: failures,
  };
  command.writeSummary(run, summary, table.reasons);
  say('');
  say(`logs and files: ${run.output} (the table in summary.json, each fault in chaos-faults.jsonl)`);
  return command.exitStatus(
    run,
    table.reasons,
    'OK: every chaos goal held; the machine is down and nothing is left running.',
  );
}

module.exports = { chaosAndReport, ChaosRun, chaosTable };
