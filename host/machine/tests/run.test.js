'use strict';
// The main command's machine on the binaries of OSTREL_BUILD_DIR: a short
// run and its summary, a run interrupted with SIGINT as Ctrl-C would, a
// machine kept running then taken down, and machines that misbehave. After
// each, no process runs on the machine's root and its folder, sockets
// included, is gone.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Lines } = require('../Lines.js');
const { builtPrograms, processesOnRoot, exited, within } = require('../Machine.js');
const { startCommand, machineBuild } = require('./support/commandRun.js');
const designed = require('../DesignedRanges.js');

const run = path.join(__dirname, '..', 'run.js');
const { build, skip } = machineBuild();

function startRun(t, ...args) {
  return startCommand(t, run, build, args);
}

function machineFolder(text) {
  const root = /^machine root:\s+(\S+)$/m.exec(text)?.[1];
  assert.ok(root, text);
  return { root, folder: path.dirname(root) };
}

// The summary's row of `label`: its measured figure, design and verdict,
// columns two or more blanks apart.
function summaryRow(text, label) {
  const line = new RegExp(`^  ${label}  .*$`, 'm').exec(text)?.[0];
  if (line === undefined) return undefined;
  const [, measured, design = '', verdict = ''] = line.slice(2).split(/ {2,}/);
  return { measured, design, verdict };
}

function figure(text, label) {
  return summaryRow(text, label)?.measured;
}

function assertNothingLeft(text) {
  const { root, folder } = machineFolder(text);
  assert.deepStrictEqual(processesOnRoot(root), []);
  assert.strictEqual(fs.existsSync(folder), false, `${folder} is still there`);
  assert.strictEqual(figure(text, 'left running'), 'nothing');
}

test(
  'a short run: frames and audio arrive, the summary shows them, nothing is left running',
  { skip },
  async (t) => {
    const started = startRun(t, '--seconds', '3');
    const { code, text, errors } = await started.finished();
    for (const line of text.split('\n')) t.diagnostic(line);
    assert.strictEqual(code, 0, text + errors);
    assert.match(text, /approving it as a person/);
    assert.match(text, /OstrelPlatformControl --root \S+ approve com\.ostrel\.camera/);
    assert.match(
      text,
      /^\[ {2}1 s\] {2}host: (starting|sent \d+, dropped \d+) \| viewer: \d+ frames, \d+ black/m,
    );
    assert.match(
      text,
      /^\[ {2}2 s\] {2}host: sent \d+, dropped \d+ \| viewer: \d+ frames, \d+ black( \| (latency p50 [0-9.]+ p99 [0-9.]+ ms|\d+\/\d+ ms))?$/m,
    );
    const accepted = Number(/^(\d+)/.exec(figure(text, 'frames accepted'))[1]);
    const seen = Number(/^(\d+) distinct/.exec(figure(text, 'frames seen by viewer'))[1]);
    assert.ok(accepted > 0 && seen > 0, text);
    assert.match(figure(text, 'latency p50 / p99'), /^[0-9.]+ ms \/ [0-9.]+ ms$/);
    for (const line of text.split('\n').filter((line) => /^\[ *\d+ s\]/.test(line))) {
      assert.ok(line.length <= 80, `a progress line wider than 80 columns: ${line}`);
    }
    assert.match(figure(text, 'audio recorded'), /^[1-9]\d* frames, [1-9]\d* markers/);
    assert.match(figure(text, 'audio delay \\(median\\)'), /^[0-9.]+ ms$/);
    assert.match(figure(text, 'audio samples'), /^[1-9]\d* frames compared with the tone, 0 differ/);
    assert.match(figure(text, 'picture-to-sound'), /^[+-][0-9.]+ ms/);
    assert.ok(fs.readdirSync(path.join(started.output, 'snapshots')).some((file) => file.endsWith('.png')));
    assert.ok(fs.statSync(path.join(started.output, 'recording.wav')).size > 44);
    // The evidence stays with the output: the machine's own logs, no empty
    // process log, and every printed figure in summary.json as printed.
    const systemLog = path.join(started.output, 'machine-logs', 'system.log');
    assert.match(fs.readFileSync(systemLog, 'utf8'), /\S/, `${systemLog} is empty`);
    const logs = path.join(started.output, 'logs');
    for (const name of fs.readdirSync(logs))
      assert.ok(fs.statSync(path.join(logs, name)).size > 0, `${name} is empty`);
    const summary = JSON.parse(fs.readFileSync(path.join(started.output, 'summary.json'), 'utf8'));
    for (const [label, value] of Object.entries(summary.rows)) {
      const printed = summaryRow(text, label.replace(/[()]/g, '\\$&'));
      assert.strictEqual(printed?.measured, value, label);
      assert.deepStrictEqual(
        summary.design[label],
        { design: printed.design, verdict: printed.verdict },
        label,
      );
    }
    assert.strictEqual(summary.figures.frames.distinct, seen);
    // Each figure the design bounds stands beside its range, with its value in summary.json.
    assert.deepStrictEqual(summaryRow(text, 'steady p50 / p99').design, '33–67 ms');
    for (const range of designed.summaryRanges) {
      const printed = summaryRow(text, range.row.replace(/[()]/g, '\\$&'));
      assert.ok(printed?.design.includes(designed.rangeText(range)), `${range.row}: ${printed?.design}`);
      assert.match(printed.verdict, /^(within design|outside design|n\/a)$/, range.row);
      const figure = summary.figures.designed[range.key];
      assert.strictEqual(figure.design, designed.rangeText(range), range.key);
      assert.strictEqual(figure.verdict, designed.judge(range, figure.value), range.key);
    }
    assert.strictEqual(summary.figures.designed.steadyLatencyP50.value, summary.figures.steadyLatencyMs.p50);
    assert.strictEqual(summary.figures.designed.framesSkipped.value, summary.figures.host.framesSkipped);
    assertNothingLeft(text);
  },
);

test("a user's mistakes end with a sentence and status 2, never a stack trace", { skip }, async () => {
  const { execFile } = require('node:child_process');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-run-mistakes-'));
  const file = path.join(scratch, 'a-file');
  fs.writeFileSync(file, '');
  fs.mkdirSync(path.join(scratch, 'used'));
  fs.writeFileSync(path.join(scratch, 'used', 'summary.json'), '{}');
  const cases = [
    { args: ['--output', path.join(file, 'run')], says: `${file} is a file, not a folder` },
    { args: ['--output', '/proc/self/no-such-folder/run'], says: 'cannot make /proc/self/no-such-folder' },
    { args: ['--output', path.join(scratch, 'used')], says: 'already holds files' },
    { args: ['--down', scratch], says: 'is no machine left up by --keep-running' },
    { args: ['--seconds', '0'], says: '--seconds must be a positive number' },
    { args: ['--bogus'], says: "Unknown option '--bogus'" },
  ];
  try {
    for (const { args, says } of cases) {
      const outcome = await new Promise((resolve) =>
        execFile(
          process.execPath,
          [run, '--no-build', '--build-dir', build, ...args],
          { timeout: 30000 },
          (error, stdout, stderr) => resolve({ code: error?.code ?? 0, stdout, stderr }),
        ),
      );
      assert.strictEqual(outcome.code, 2, `${args.join(' ')}: ${outcome.stdout}${outcome.stderr}`);
      assert.ok(outcome.stderr.includes(says), `${args.join(' ')}: ${outcome.stderr}`);
      assert.doesNotMatch(outcome.stderr, /^\s+at /m, args.join(' '));
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test(
  'SIGINT in the middle of the streaming ends the run with its summary and takes the machine down',
  { skip },
  async (t) => {
    const started = startRun(t, '--seconds', '30');
    await started.waitFor(/^\[ {2}1 s\]/);
    process.kill(-started.child.pid, 'SIGINT'); // Ctrl-C: the terminal signals the foreground group
    const { code, text, errors } = await started.finished();
    assert.strictEqual(code, 130, text + errors);
    assert.match(text, /^SIGINT: ending the run early/m);
    assert.match(text, /^Summary \(interrupted by SIGINT\):$/m);
    assertNothingLeft(text);
  },
);

test(
  'SIGINT before the host streams says the run was cut short instead of diagnosing a camera',
  { skip },
  async (t) => {
    const started = startRun(t, '--seconds', '30');
    await started.waitFor(/^audio server:/m);
    process.kill(-started.child.pid, 'SIGINT');
    const { code, text, errors } = await started.finished();
    assert.strictEqual(code, 130, text + errors);
    assert.match(
      text,
      /^The run was ended by SIGINT before the viewer saw a frame of the host: nothing to diagnose\.$/m,
    );
    assert.doesNotMatch(text, /Why the viewer saw only black/);
    assertNothingLeft(text);
  },
);

test(
  '--keep-running leaves the machine up for another process, and --down takes it down',
  { skip },
  async (t) => {
    const started = startRun(t, '--seconds', '1', '--keep-running');
    const { code, text, errors } = await started.finished();
    assert.strictEqual(code, 0, text + errors);
    const { root, folder } = machineFolder(text);
    t.after(() => {
      for (const { pid } of processesOnRoot(root)) process.kill(pid, 'SIGKILL');
      fs.rmSync(folder, { recursive: true, force: true });
    });
    assert.match(text, new RegExp(`OSTREL_PLATFORM_ROOT=${root}`));
    const down = /^Take it down with:\s+\S*scripts\/run (--down \S+)$/m.exec(text);
    assert.ok(down, text);
    const names = processesOnRoot(root).map(({ command }) => path.basename(command));
    assert.ok(
      names.includes('OstrelPlatformService') && names.includes('OstrelAudioServer'),
      names.join(', '),
    );
    assert.ok(fs.existsSync(path.join(root, 'platform.sock')));
    // Listed among the machines kept on this host, with what of it runs.
    const { execFileSync } = require('node:child_process');
    const listed = execFileSync(process.execPath, [run, '--list'], { encoding: 'utf8' });
    assert.match(
      listed,
      new RegExp(`^${folder}  \\(up \\d+ s; running: service, audio-server\\)$`, 'm'),
      listed,
    );
    assert.match(listed, new RegExp(`^  OSTREL_PLATFORM_ROOT=${root}$`, 'm'), listed);

    const takeDown = spawn(process.execPath, [run, ...down[1].split(' ')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const said = new Lines(takeDown.stdout).next();
    assert.deepStrictEqual(await exited(takeDown), { code: 0, signal: null });
    assert.match(await said, /taken down/);
    assert.deepStrictEqual(processesOnRoot(root), []);
    assert.strictEqual(fs.existsSync(folder), false);
  },
);

// A build folder like `build` (its programs linked) whose platform service
// never says it is ready and does not end on SIGTERM.
function buildWithUnresponsiveService(folder) {
  for (const part of ['lib', 'HAL', 'Signing', 'Ostrel.app'])
    fs.symlinkSync(path.join(build, part), path.join(folder, part));
  fs.mkdirSync(path.join(folder, 'bin'));
  for (const name of fs.readdirSync(path.join(build, 'bin')))
    fs.symlinkSync(path.join(build, 'bin', name), path.join(folder, 'bin', name));
  const service = builtPrograms(folder).service;
  fs.rmSync(service);
  fs.writeFileSync(service, "#!/bin/sh\ntrap '' TERM INT\nsleep 1000 &\nwait\n", { mode: 0o700 });
  return folder;
}

// Each way a machine may fail its command: whatever happens, once the
// command has ended, however it ended, no process of its machine is left.
const misbehaviours = [
  {
    name: 'a platform service that never gets ready and ignores SIGTERM: the run times out and takes it down',
    args: ['--seconds', '2'],
    build: () => buildWithUnresponsiveService(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-unresponsive-'))),
    misbehave: async () => {},
    check: async (started) => {
      const { code, text, errors } = await started.finished();
      assert.strictEqual(code, 1, text + errors);
      assert.match(text, /^FAILED:\n {2}- the platform service did not start within 10 s$/m);
      await within(started.machineGone(), 30000, 'a process of the machine is still running');
      assertNothingLeft(text);
    },
  },
  {
    name: 'the camera extension crashing in the middle of the streaming: the run ends and takes down its relaunch',
    args: ['--seconds', '3'],
    misbehave: async (started) => {
      await started.waitFor(/^\[ {2}1 s\]/);
      const extension = processesOnRoot(started.machineRoot()).find(({ command }) =>
        command.includes('.systemextension/'),
      );
      assert.ok(extension, 'the camera extension runs');
      process.kill(extension.pid, 'SIGKILL');
    },
    check: async (started) => {
      const { code, text, errors } = await started.finished();
      assert.ok(code === 0 || code === 1, text + errors);
      assert.match(text, /^Summary:$/m);
      await within(started.machineGone(), 30000, 'a process of the machine is still running');
      assertNothingLeft(text);
    },
  },
  {
    name: "the command killed by the test's timer while its platform service is stopped: the machine goes with it",
    args: ['--seconds', '30'],
    misbehave: async (started) => {
      const service = await started.waitFor(/^service:\s+OstrelPlatformService \(pid \d+\)/);
      await started.waitFor(/^\[ {2}1 s\]/);
      // Stopped, it would act on no SIGTERM; the test's timer then fires at once.
      process.kill(Number(/\(pid (\d+)\)/.exec(service)[1]), 'SIGSTOP');
      started.killCommand();
    },
    check: async (started) => {
      const { signal, text, errors } = await started.finished();
      assert.strictEqual(signal, 'SIGKILL', text + errors);
      await within(started.machineGone(), 30000, 'a process of the machine is still running');
      assert.deepStrictEqual(processesOnRoot(started.machineRoot()), []);
    },
  },
];

test(
  'a machine that misbehaves is taken down however its command ends',
  { skip, concurrency: true },
  async (t) => {
    await Promise.all(
      misbehaviours.map((row) =>
        t.test(row.name, async (t) => {
          const folder = row.build?.();
          if (folder) t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
          const started = startCommand(t, run, folder ?? build, row.args);
          await row.misbehave(started);
          await row.check(started);
        }),
      ),
    );
  },
);
