'use strict';
// The addon on a simulated machine: the platform service, the control
// command and the camera extension are real processes on a temporary root.
// Every wait is for a line a process writes; a kill timer ends everything
// that is still running if a step never comes.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath } = require('./support/child.js');
// The machine's own line reader; a test may share the host's test helpers.
const { Lines } = require('../../host/machine/Lines.js');

// The build folder holds the module in lib/ and the programs in bin/.
const build = path.resolve(path.dirname(modulePath), '..');
const servicePath = path.join(build, 'bin', 'OstrelPlatformService');
const controlPath = path.join(build, 'bin', 'OstrelPlatformControl');
const appPath = path.join(build, 'Ostrel.app');
const bridgePath = path.join(appPath, 'Contents', 'MacOS', 'OstrelRelay');
const anchorPath = path.join(build, 'Signing', 'anchor.pem');
const missing = [servicePath, controlPath, appPath, anchorPath].filter((file) => !fs.existsSync(file));

test(
  'activation waits for approval given with the control command, launches the camera whose device the bridge then finds, and deactivation ends it',
  { skip: missing.length > 0 && `not built: ${missing.join(', ')}` },
  async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-machine-'));
    const root = path.join(folder, 'machine');
    // Its own process group, so the extensions it launched go with it.
    const service = spawn(servicePath, ['--root', root, '--trust', anchorPath], {
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const host = spawn(
      process.execPath,
      [
        '-e',
        `'use strict';
const { request } = require(${JSON.stringify(modulePath)});
const report = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
require('node:readline').createInterface({ input: process.stdin }).on('line', (operation) => {
  request(operation, (text) => report({ operation, text }));
});`,
      ],
      {
        env: {
          ...process.env,
          OSTREL_PLATFORM_ROOT: root,
          OSTREL_PLATFORM_MAIN_BUNDLE: appPath,
          OSTREL_PLATFORM_MAIN_QUEUE: 'thread',
        },
        stdio: ['pipe', 'pipe', 'pipe'],
      },
    );
    let logStream = null;
    const killTimer = setTimeout(() => {
      host.kill('SIGKILL');
      logStream?.kill('SIGKILL');
      process.kill(-service.pid, 'SIGKILL');
    }, 60000);
    const control = (...args) => execFileSync(controlPath, ['--root', root, ...args], { encoding: 'utf8' });
    const listed = () => JSON.parse(control('list', '--json'));
    const running = (pid) => {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    };
    try {
      const serviceLines = new Lines(service.stdout);
      assert.match(await serviceLines.next(() => true), /"ready"/);
      // The machine's log as it is written: the camera's publication is an event there.
      logStream = spawn(controlPath, ['--root', root, 'log', 'stream'], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      const log = new Lines(logStream.stdout);
      await log.next((line) => /Streaming the system log/.test(line));
      // The bridge's status probe, run as the host runs it, in a process of its own.
      const status = () =>
        JSON.parse(
          execFileSync(bridgePath, ['status'], {
            encoding: 'utf8',
            env: { ...process.env, OSTREL_PLATFORM_ROOT: root },
          }),
        );
      assert.deepStrictEqual(status(), { camera: false, microphone: false });
      const reports = new Lines(host.stdout);
      const nextReport = async () => JSON.parse(await reports.next(() => true));

      host.stdin.write('activate\n');
      assert.deepStrictEqual(await nextReport(), { operation: 'activate', text: 'approval-required' });
      assert.strictEqual(listed()[0].state, 'waiting for user');
      assert.match(control('approve', 'com.ostrel.camera'), /approved com\.ostrel\.camera/);
      assert.deepStrictEqual(await nextReport(), { operation: 'activate', text: 'activated' });

      const [camera] = listed();
      assert.strictEqual(camera.identifier, 'com.ostrel.camera');
      assert.strictEqual(camera.state, 'activated enabled');
      assert.ok(running(camera.pid), 'the camera extension runs');
      assert.match(control('list'), /com\.ostrel\.camera \(1\.0\/1\)\t\[activated enabled\]/);
      await log.next(
        (line) => line.includes(`extension published`) && line.includes(`from pid ${camera.pid}`),
      );
      assert.deepStrictEqual(status(), { camera: true, microphone: false });

      host.stdin.write('deactivate\n');
      assert.deepStrictEqual(await nextReport(), { operation: 'deactivate', text: 'activated' });
      // Finished only once the extension's process had ended.
      assert.strictEqual(running(camera.pid), false);
      assert.deepStrictEqual(listed(), []);
      // Its connection has closed, so its device is gone.
      assert.deepStrictEqual(status(), { camera: false, microphone: false });
      assert.match(control('log', 'show'), /uninstalled com\.ostrel\.camera/);
    } finally {
      host.stdin.end();
      await new Promise((resolve) =>
        host.exitCode !== null || host.signalCode !== null ? resolve() : host.on('close', resolve),
      );
      logStream?.kill('SIGTERM');
      process.kill(-service.pid, 'SIGTERM');
      await new Promise((resolve) =>
        service.exitCode !== null || service.signalCode !== null ? resolve() : service.on('close', resolve),
      );
      clearTimeout(killTimer);
      fs.rmSync(folder, { recursive: true, force: true });
    }
  },
);
