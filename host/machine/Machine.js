'use strict';
// The processes of one simulated machine: the platform service, the audio
// server with the plug-in copied in, and the programs that run on it. Every
// process starts in a process group of its own, so what it launched (the
// service's camera extension, the host's bridge) goes down with it; on Linux
// it is also tied to this process with a parent-death signal, so a run that
// is killed outright does not leave its machine behind. That signal is
// SIGKILL: with this process gone nobody waits for an orderly end, and a
// process that hangs, or is stopped, would never act on a SIGTERM (what it
// launched ends through its own tie to it). A machine kept running for
// experiments is started untied and taken down with `down()` from another
// process, through the record `machine.json` in its folder, written anew as
// each of its processes starts, so that however its command ends, the record
// names every group.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Lines, FileLines } = require('./Lines.js');

const { setprivPath } = require('../lib/children.js');

// The built programs of a build folder.
function builtPrograms(build) {
  const app = path.join(build, 'Ostrel.app');
  return {
    build,
    app,
    relay: path.join(app, 'Contents', 'MacOS', 'OstrelRelay'),
    service: path.join(build, 'bin', 'OstrelPlatformService'),
    control: path.join(build, 'bin', 'OstrelPlatformControl'),
    audioServer: path.join(build, 'bin', 'OstrelAudioServer'),
    audioPlugIn: path.join(build, 'HAL', 'OstrelAudio.driver'),
    viewer: path.join(build, 'bin', 'OstrelViewer'),
    recorder: path.join(build, 'bin', 'OstrelRecorder'),
    anchor: path.join(build, 'Signing', 'anchor.pem'),
    addon: path.join(build, 'lib', 'OstrelCameraActivation.node'),
  };
}

function missingPrograms(built) {
  return Object.entries(built)
    .filter(([, file]) => !fs.existsSync(file))
    .map(([, file]) => file);
}

// Whether process `pid` belongs to group `pgid` and has not exited (Linux).
function liveMemberOf(pid, pgid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // After the command name, which may hold spaces: state, parent, group ...
    const [state, , group] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(group) === pgid && state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

// Whether a process of group `pgid` still runs. The kernel also counts a
// member that has exited but waits to be reaped, which, once its leader is
// gone, is init's to reap whenever it gets to it: on Linux such a member is
// not counted.
function groupAlive(pgid) {
  if (process.platform === 'linux') {
    try {
      return fs
        .readdirSync('/proc')
        .some((name) => /^[0-9]+$/.test(name) && liveMemberOf(Number(name), pgid));
    } catch {
      // no /proc to read: ask the kernel
    }
  }
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// Resolves once group `pgid` has no process left running, or after `ms`. A
// group's members other than its leader are not this process's children, so
// there is no end of theirs to wait on, only their absence to look for.
async function groupEnds(pgid, ms) {
  const deadline = Date.now() + ms;
  while (groupAlive(pgid) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
}

function signalGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
  } catch {
    // already gone
  }
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null)
      resolve({ code: child.exitCode, signal: child.signalCode });
    else child.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

// Resolves with `promise`'s value, or rejects with `message` after `ms`.
function within(promise, ms, message) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Unix-domain sockets under `folder`, recursively.
function socketsUnder(folder) {
  const found = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const file = path.join(dir, entry.name);
      if (entry.isSocket()) found.push(file);
      else if (entry.isDirectory()) walk(file);
    }
  };
  walk(folder);
  return found;
}

// Processes (other than this one) that run on `root`: the root on their
// command line or in their environment, as every process the service starts
// inherits it. Linux only (/proc); elsewhere none are found this way.
function processesOnRoot(root) {
  let pids;
  try {
    pids = fs.readdirSync('/proc').filter((name) => /^[0-9]+$/.test(name));
  } catch {
    return [];
  }
  const found = [];
  for (const pid of pids) {
    if (Number(pid) === process.pid) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8');
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      if (/^State:\s+Z/m.test(status)) continue; // exited, waiting for its parent to reap it
      if (cmdline.includes(root) || environ.split('\0').includes(`OSTREL_PLATFORM_ROOT=${root}`)) {
        found.push({ pid: Number(pid), command: cmdline.split('\0')[0] });
      }
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

class Machine {
  // `tied`: false leaves the processes running when this process ends.
  constructor({ built, logs, tied = true }) {
    this.built = built;
    this.logs = logs;
    this.tied = tied;
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-machine-'));
    this.root = path.join(this.folder, 'machine');
    this.children = new Map(); // name -> child
    fs.mkdirSync(logs, { recursive: true });
  }

  // Starts `file` in a group of its own; standard error goes to
  // <logs>/<name>.log. Standard output is read line by line, or, for the
  // machine's own services (`toFile`), written to <logs>/<name>.out: a
  // service that outlives this process must not write into a closed pipe.
  start(name, file, args, env = {}, { toFile = false } = {}) {
    const stderr = fs.openSync(path.join(this.logs, `${name}.log`), 'a');
    const outFile = path.join(this.logs, `${name}.out`);
    const stdout = toFile ? fs.openSync(outFile, 'w') : 'pipe';
    const options = { detached: true, stdio: ['ignore', stdout, stderr], env: { ...process.env, ...env } };
    const tie = this.tied && process.platform === 'linux' && setprivPath;
    const child = tie
      ? spawn(setprivPath, ['--pdeathsig', 'KILL', '--', file, ...args], options)
      : spawn(file, args, options);
    fs.closeSync(stderr);
    if (toFile) fs.closeSync(stdout);
    child.name = name;
    child.ended = exited(child);
    child.lines = toFile ? new FileLines(outFile, child.ended) : new Lines(child.stdout);
    child.on('error', () => {}); // a spawn failure shows as its exit
    this.children.set(name, child);
    if (!this.tied) this.writeRecord();
    return child;
  }

  async startService() {
    const service = this.start(
      'service',
      this.built.service,
      ['--root', this.root, '--trust', this.built.anchor],
      {},
      { toFile: true },
    );
    const ready = await within(
      service.lines.nextJson(),
      10000,
      'the platform service did not start within 10 s',
    );
    if (ready?.event !== 'ready')
      throw new Error(`the platform service did not start (see ${this.logs}/service.log)`);
    return ready;
  }

  // Installs the plug-in as a user would, by copying its bundle into the
  // machine's plug-in folder, then starts the server over that folder.
  async startAudioServer() {
    const folder = path.join(this.root, 'Library', 'Audio', 'Plug-Ins', 'HAL');
    fs.mkdirSync(folder, { recursive: true });
    fs.cpSync(this.built.audioPlugIn, path.join(folder, path.basename(this.built.audioPlugIn)), {
      recursive: true,
    });
    const server = this.start(
      'audio-server',
      this.built.audioServer,
      ['--root', this.root],
      { OSTREL_PLATFORM_ROOT: this.root },
      { toFile: true },
    );
    const ready = await within(server.lines.nextJson(), 10000, 'the audio server did not start within 10 s');
    if (ready?.state !== 'ready')
      throw new Error(`the audio server did not start (see ${this.logs}/audio-server.log)`);
    return ready;
  }

  // The approval a person gives in System Settings, here with the control command.
  approve(identifier) {
    return execFileSync(this.built.control, ['--root', this.root, 'approve', identifier], {
      encoding: 'utf8',
    });
  }

  controlCommand(...args) {
    return [this.built.control, '--root', this.root, ...args].join(' ');
  }

  // The environment of a process on this machine.
  env(extra = {}) {
    return { OSTREL_PLATFORM_ROOT: this.root, ...extra };
  }

  // Ends the process `name` with `signal`, then its whole group with
  // SIGKILL when it has not exited within `graceMs`.
  async stop(name, signal = 'SIGTERM', graceMs = 5000) {
    const child = this.children.get(name);
    if (!child) return null;
    if (child.exitCode === null && child.signalCode === null) signalGroup(child.pid, signal);
    let timer;
    const forced = new Promise((resolve) => {
      timer = setTimeout(() => {
        signalGroup(child.pid, 'SIGKILL');
        resolve();
      }, graceMs);
    });
    const result = await Promise.race([child.ended, forced.then(() => child.ended)]);
    clearTimeout(timer);
    // The leader is gone; whatever it launched into its group goes too.
    if (groupAlive(child.pid)) {
      signalGroup(child.pid, 'SIGKILL');
      await groupEnds(child.pid, 2000);
    }
    // Once the group is gone its id may be given to someone else's process:
    // it is never signalled again.
    if (!groupAlive(child.pid)) child.groupGone = true;
    return result;
  }

  // Every process, programs first, then the audio server, then the service
  // (which ends the extensions it launched).
  async down() {
    const order = [...this.children.keys()].reverse();
    for (const name of order) await this.stop(name);
  }

  // What is left: process groups still alive, other processes on the root
  // (ended here, but still reported), sockets under the root.
  leftovers() {
    const groups = [...this.children.values()]
      .filter((child) => !child.groupGone && groupAlive(child.pid))
      .map((child) => `${child.name} (process group ${child.pid})`);
    const strays = processesOnRoot(this.root);
    for (const stray of strays) {
      try {
        process.kill(stray.pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
    const sockets = socketsUnder(this.folder);
    return [
      ...groups,
      ...strays.map((stray) => `${path.basename(stray.command)} (pid ${stray.pid})`),
      ...sockets.map((socket) => `socket ${socket}`),
    ];
  }

  removeFolder() {
    fs.rmSync(this.folder, { recursive: true, force: true });
  }

  // Synchronous last resort for exit paths that cannot wait.
  killAllNow() {
    for (const child of this.children.values()) if (!child.groupGone) signalGroup(child.pid, 'SIGKILL');
  }

  // The record another process needs to take a kept machine down.
  writeRecord() {
    const record = {
      root: this.root,
      folder: this.folder,
      groups: [...this.children.values()]
        .filter((child) => groupAlive(child.pid))
        .map((child) => ({ name: child.name, pgid: child.pid })),
    };
    fs.writeFileSync(path.join(this.folder, 'machine.json'), JSON.stringify(record, null, 2) + '\n');
  }
}

// Takes down a machine kept running, from its folder's record. A group is
// signalled only while its leader still runs with this machine's root on its
// command line, so a recycled process id is never hit.
async function downFromRecord(folder) {
  const record = JSON.parse(fs.readFileSync(path.join(folder, 'machine.json'), 'utf8'));
  const ours = (pgid) => {
    try {
      return fs.readFileSync(`/proc/${pgid}/cmdline`, 'utf8').includes(record.root);
    } catch {
      return process.platform !== 'linux' && groupAlive(pgid);
    }
  };
  const left = [];
  for (const { name, pgid } of [...record.groups].reverse()) {
    if (!ours(pgid)) continue;
    signalGroup(pgid, 'SIGTERM');
    const deadline = Date.now() + 5000;
    while (groupAlive(pgid) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    if (groupAlive(pgid)) {
      signalGroup(pgid, 'SIGKILL');
      await groupEnds(pgid, 2000);
    }
    if (groupAlive(pgid)) left.push(`${name} (process group ${pgid})`);
  }
  const sockets = socketsUnder(record.folder);
  if (left.length === 0) fs.rmSync(record.folder, { recursive: true, force: true });
  return [...left, ...sockets.map((socket) => `socket ${socket}`)];
}

// The machines kept running on this host (by anyone's --keep-running):
// every temporary ostrel-machine-* folder with a record, with what of it
// still runs and how long ago it was made.
function keptMachines(temporary = os.tmpdir()) {
  let names = [];
  try {
    names = fs.readdirSync(temporary).filter((name) => name.startsWith('ostrel-machine-'));
  } catch {
    return [];
  }
  const kept = [];
  for (const name of names) {
    const folder = path.join(temporary, name);
    let record;
    try {
      record = JSON.parse(fs.readFileSync(path.join(folder, 'machine.json'), 'utf8'));
    } catch {
      continue; // a run's machine, not kept, or a folder of something else
    }
    const running = record.groups.filter(({ pgid }) => groupAlive(pgid)).map(({ name: group }) => group);
    const since = fs.statSync(path.join(folder, 'machine.json')).mtimeMs;
    kept.push({ folder, root: record.root, running, ageSeconds: Math.round((Date.now() - since) / 1000) });
  }
  return kept;
}

module.exports = {
  Machine,
  builtPrograms,
  missingPrograms,
  downFromRecord,
  keptMachines,
  processesOnRoot,
  within,
  exited,
};
