'use strict';
// The main command's machine on the binaries of OSTREL_BUILD_DIR: a short
// run and its summary, a run interrupted with SIGINT as Ctrl-C would, and a
// machine kept running then taken down. After each, no process runs on the
// machine's root and its folder, sockets included, is gone.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Lines } = require('../Lines.js');
const { builtPrograms, missingPrograms, processesOnRoot, exited } = require('../Machine.js');

const run = path.join(__dirname, '..', 'run.js');
const build = process.env.OSTREL_BUILD_DIR ?? '';
const skip = !build ? 'OSTREL_BUILD_DIR is not set' : missingPrograms(builtPrograms(build)).length > 0 && `not built in ${build}`;

// run.js in a process group of its own (as a shell runs a command), with a
// kill timer for a test that never gets to its end.
function startRun(t, ...args) {
  const output = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-run-test-'));
  const child = spawn(process.execPath, [run, '--no-build', '--build-dir', build, '--output', output, ...args], {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const killTimer = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), 90000);
  let text = '';
  let errors = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => (errors += chunk));
  const lines = new Lines(child.stdout);
  const all = [];
  const waiters = new Set();
  const wake = () => {
    for (const waiter of waiters) waiter();
  };
  const collect = (async () => {
    for (let line; (line = await lines.next()) !== null; ) {
      all.push(line);
      text += line + '\n';
      wake();
    }
    wake();
  })();
  t.after(() => {
    clearTimeout(killTimer);
    fs.rmSync(output, { recursive: true, force: true });
  });
  return {
    child,
    output,
    // Resolves once a line matching `pattern` was written.
    waitFor: (pattern) =>
      new Promise((resolve, reject) => {
        const check = () => {
          const line = all.find((candidate) => pattern.test(candidate));
          if (line !== undefined || lines.ended) waiters.delete(check);
          if (line !== undefined) resolve(line);
          else if (lines.ended) reject(new Error(`no line ${pattern}:\n${text}${errors}`));
        };
        waiters.add(check);
        check();
      }),
    finished: async () => {
      const status = await exited(child);
      await collect;
      return { ...status, text, errors };
    },
  };
}

function machineFolder(text) {
  const root = /^machine root:\s+(\S+)$/m.exec(text)?.[1];
  assert.ok(root, text);
  return { root, folder: path.dirname(root) };
}

function figure(text, label) {
  return new RegExp(`^  ${label}\\s+(.*)$`, 'm').exec(text)?.[1];
}

function assertNothingLeft(text) {
  const { root, folder } = machineFolder(text);
  assert.deepStrictEqual(processesOnRoot(root), []);
  assert.strictEqual(fs.existsSync(folder), false, `${folder} is still there`);
  assert.strictEqual(figure(text, 'left running'), 'nothing');
}

test('a short run: frames and audio arrive, the summary shows them, nothing is left running', { skip }, async (t) => {
  const started = startRun(t, '--seconds', '3');
  const { code, text, errors } = await started.finished();
  for (const line of text.split('\n')) t.diagnostic(line);
  assert.strictEqual(code, 0, text + errors);
  assert.match(text, /approving it as a person/);
  assert.match(text, /OstrelPlatformControl --root \S+ approve com\.ostrel\.camera/);
  assert.match(text, /^\[ {2}1 s\] {2}host: (starting|sent \d+ accepted \d+ dropped \d+) \| viewer: \d+ frames/m);
  assert.match(text, /^\[ {2}2 s\] {2}host: sent \d+ accepted \d+ dropped \d+ \| viewer: \d+ frames \(\d+ black\) \| latency p50 ([0-9.]+ ms|n\/a) p99 ([0-9.]+ ms|n\/a)/m);
  const accepted = Number(/^(\d+)/.exec(figure(text, 'frames accepted'))[1]);
  const seen = Number(/^(\d+) distinct/.exec(figure(text, 'frames seen by viewer'))[1]);
  assert.ok(accepted > 0 && seen > 0, text);
  assert.match(figure(text, 'latency p50 / p99'), /^[0-9.]+ ms \/ [0-9.]+ ms$/);
  assert.match(figure(text, 'audio recorded'), /^[1-9]\d* frames, [1-9]\d* markers/);
  assert.match(figure(text, 'audio delay \\(median\\)'), /^[0-9.]+ ms$/);
  assert.match(figure(text, 'audio samples'), /^[1-9]\d* frames compared with the tone, 0 differ/);
  assert.match(figure(text, 'picture-to-sound'), /^[+-][0-9.]+ ms/);
  assert.ok(fs.readdirSync(path.join(started.output, 'snapshots')).some((file) => file.endsWith('.png')));
  assert.ok(fs.statSync(path.join(started.output, 'recording.wav')).size > 44);
  assertNothingLeft(text);
});

test('SIGINT in the middle of the streaming ends the run with its summary and takes the machine down', { skip }, async (t) => {
  const started = startRun(t, '--seconds', '30');
  await started.waitFor(/^\[ {2}1 s\]/);
  process.kill(-started.child.pid, 'SIGINT'); // Ctrl-C: the terminal signals the foreground group
  const { code, text, errors } = await started.finished();
  assert.strictEqual(code, 130, text + errors);
  assert.match(text, /^SIGINT: ending the run early/m);
  assert.match(text, /^Summary \(interrupted by SIGINT\):$/m);
  assertNothingLeft(text);
});

test('--keep-running leaves the machine up for another process, and --down takes it down', { skip }, async (t) => {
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
  assert.ok(names.includes('OstrelPlatformService') && names.includes('OstrelAudioServer'), names.join(', '));
  assert.ok(fs.existsSync(path.join(root, 'platform.sock')));

  const takeDown = spawn(process.execPath, [run, ...down[1].split(' ')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const said = new Lines(takeDown.stdout).next();
  assert.deepStrictEqual(await exited(takeDown), { code: 0, signal: null });
  assert.match(await said, /taken down/);
  assert.deepStrictEqual(processesOnRoot(root), []);
  assert.strictEqual(fs.existsSync(folder), false);
});
