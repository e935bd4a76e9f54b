'use strict';
// A machine command (run.js, soak.js) started by a test on the programs of a
// build folder: in a process group of its own, as a shell runs a command,
// its output read line by line. However the test ends, the machine goes down
// with it: the test's timer kills the command outright (its machine then
// goes by the command's ties to it), and the test's end kills the command if
// it still runs, then whatever still runs on the machine's root, and removes
// the machine's folder.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Lines } = require('../../Lines.js');
const { processesOnRoot, exited, builtPrograms, missingPrograms } = require('../../Machine.js');

const commandTimeLimitMs = 90000;

// The build folder the machine tests run on (OSTREL_BUILD_DIR), and why
// they are skipped when it is not set or not built.
function machineBuild() {
  const build = process.env.OSTREL_BUILD_DIR ?? '';
  const skip = !build
    ? 'OSTREL_BUILD_DIR is not set'
    : missingPrograms(builtPrograms(build)).length > 0 && `not built in ${build}`;
  return { build, skip };
}

function killGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
  } catch {
    // already gone
  }
}

function processGroupOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
  } catch {
    return null; // gone
  }
}

function startCommand(t, script, build, args) {
  const output = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-run-test-'));
  const child = spawn(
    process.execPath,
    [script, '--no-build', '--build-dir', build, '--output', output, ...args],
    {
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    },
  );
  const killCommand = () => killGroup(child.pid, 'SIGKILL');
  const killTimer = setTimeout(killCommand, commandTimeLimitMs);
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
    for (let line; (line = await lines.next()) !== null;) {
      all.push(line);
      text += line + '\n';
      wake();
    }
    wake();
  })();
  const machineRoot = () => /^machine root:\s+(\S+)$/m.exec(text)?.[1] ?? null;
  const pidwaits = new Set();
  // Resolves once no process is left on the machine's root. There is no end
  // of another process's child to wait on here; procps's pidwait waits on the
  // kernel's process descriptors of a process group's members. It ends once
  // it has seen as many wake-ups as it found processes, and a process that
  // exits and is reaped later can wake it twice: so after each of its ends
  // the machine is looked at again, and waited on again while anything of it
  // runs. Each round ends only on a process's end.
  const machineGone = async () => {
    for (;;) {
      const root = machineRoot();
      const groups = new Set(root ? processesOnRoot(root).map(({ pid }) => processGroupOf(pid)) : []);
      groups.delete(null);
      if (groups.size === 0) return;
      const waiter = spawn('pidwait', ['--runstates', 'R,S,D,T,t,I,P,W', '--pgroup', [...groups].join(',')], {
        stdio: 'ignore',
      });
      pidwaits.add(waiter);
      try {
        await new Promise((resolve, reject) => waiter.on('exit', resolve).on('error', reject));
      } finally {
        pidwaits.delete(waiter);
      }
    }
  };
  t.after(async () => {
    for (const waiter of pidwaits) waiter.kill('SIGKILL');
    clearTimeout(killTimer);
    if (child.exitCode === null && child.signalCode === null) killCommand();
    await exited(child);
    await collect;
    const root = machineRoot();
    if (root) {
      for (const { pid } of processesOnRoot(root)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // gone meanwhile
        }
      }
      fs.rmSync(path.dirname(root), { recursive: true, force: true });
    }
    fs.rmSync(output, { recursive: true, force: true });
  });
  return {
    child,
    output,
    machineRoot,
    // What the test's timer does when the command runs too long.
    killCommand,
    // Resolves once no process of the machine is left.
    machineGone,
    // Resolves with the first line matching `pattern`, rejects if the output ends without one.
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

module.exports = { startCommand, machineBuild };
