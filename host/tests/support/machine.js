'use strict';
// A simulated machine on a temporary root: the platform service and, on
// request, the audio server with the built plug-in. Each runs in a process
// group of its own, so whatever it launched (the camera extension) goes with
// it; a kill timer ends everything if a test never gets to its teardown.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Lines } = require('./lines.js');
const { exited } = require('./fakes.js');
const { built } = require('./build.js');

class Machine {
  constructor() {
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-host-machine-'));
    this.root = path.join(this.folder, 'machine');
    this.groups = [];
    this.killTimer = setTimeout(() => this.killAll('SIGKILL'), 90000);
  }

  startGroup(file, args, env = {}) {
    const child = spawn(file, args, {
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    this.groups.push(child);
    return child;
  }

  async startService() {
    this.service = this.startGroup(built.service, ['--root', this.root, '--trust', built.anchor]);
    const ready = await new Lines(this.service.stdout).next();
    if (!/"ready"/.test(ready ?? '')) throw new Error(`the platform service did not start: ${ready}`);
  }

  // Installs the plug-in as a user would, by copying it into the machine's
  // plug-in folder, then starts the server over that folder.
  async startAudioServer() {
    const folder = path.join(this.root, 'Library', 'Audio', 'Plug-Ins', 'HAL');
    fs.mkdirSync(folder, { recursive: true });
    fs.cpSync(built.audioPlugIn, path.join(folder, path.basename(built.audioPlugIn)), { recursive: true });
    this.audio = this.startGroup(built.audioServer, ['--root', this.root], {
      OSTREL_PLATFORM_ROOT: this.root,
    });
    const ready = await new Lines(this.audio.stdout).nextJson();
    if (ready?.state !== 'ready') throw new Error(`the audio server did not start: ${JSON.stringify(ready)}`);
  }

  control(...args) {
    return execFileSync(built.control, ['--root', this.root, ...args], { encoding: 'utf8' });
  }

  // The environment of a host process on this machine.
  hostEnv() {
    const env = { ...process.env, OSTREL_PLATFORM_ROOT: this.root, OSTREL_PLATFORM_MAIN_BUNDLE: built.app };
    delete env.OSTREL_PLATFORM_MAIN_QUEUE;
    return env;
  }

  killAll(signal) {
    for (const child of this.groups) {
      try {
        process.kill(-child.pid, signal);
      } catch {
        // already gone
      }
    }
  }

  // Audio server first, then the service, which ends the extensions it launched.
  async stop() {
    for (const child of [...this.groups].reverse()) {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // already gone
      }
      await exited(child);
    }
    clearTimeout(this.killTimer);
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

module.exports = { Machine };
