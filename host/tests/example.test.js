'use strict';
// The example host on a machine: the platform service, the audio server with
// the built plug-in, and a viewer reading "Ostrel Camera" as a conferencing
// application does. The host asks for approval, which the test gives as a
// person would, then streams for 2 s; the viewer must see its stamped frames.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { Lines } = require('./support/lines.js');
const { exited, readJsonLines } = require('./support/fakes.js');
const { Machine } = require('./support/machine.js');
const { built, missing } = require('./support/build.js');

const example = path.join(__dirname, '..', 'examples', 'host.js');
const seconds = 2;

test(
  'the example host activates the camera and streams pattern and tone that the viewer receives',
  { skip: missing('service', 'control', 'audioServer', 'audioPlugIn', 'app', 'anchor', 'addon', 'viewer') },
  async (t) => {
    const machine = new Machine();
    let host = null;
    let viewer = null;
    try {
      await machine.startService();
      await machine.startAudioServer();
      host = spawn(
        process.execPath,
        [example, '--seconds', String(seconds), '--addon', built.addon, '--relay', built.relay],
        {
          env: machine.hostEnv(),
          stdio: ['ignore', 'pipe', 'inherit'],
        },
      );
      const hostLines = new Lines(host.stdout);
      assert.strictEqual((await hostLines.nextJson()).event, 'approval-required');
      machine.control('approve', 'com.ostrel.camera');
      assert.deepStrictEqual(await hostLines.nextJson(), { event: 'activated' });
      assert.deepStrictEqual(await hostLines.nextJson(), { event: 'status', camera: true, microphone: true });

      const framesLog = path.join(machine.folder, 'frames.jsonl');
      viewer = spawn(built.viewer, ['--frames-log', framesLog, '--quiet'], {
        env: { ...process.env, OSTREL_PLATFORM_ROOT: machine.root },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      const viewerLines = new Lines(viewer.stdout);

      const summary = await hostLines.nextJson((line) => line.summary === true);
      assert.deepStrictEqual(await exited(host), { code: 0, signal: null });
      t.diagnostic(`host: ${JSON.stringify(summary)}`);
      const frames = seconds * 30;
      assert.strictEqual(summary.error, null);
      assert.strictEqual(summary.relayExit, 0);
      assert.strictEqual(summary.framesSent + summary.framesSkipped, frames);
      assert.strictEqual(summary.framesAccepted + summary.framesDropped, summary.framesSent);
      assert.ok(summary.framesAccepted > 0, JSON.stringify(summary));
      assert.strictEqual(summary.audioFramesSent, seconds * 48000);
      assert.strictEqual(summary.audioBlocksAccepted + summary.audioBlocksRefused, frames);

      viewer.kill('SIGTERM');
      const seen = await viewerLines.nextJson((line) => line.summary === true);
      assert.deepStrictEqual(await exited(viewer), { code: 0, signal: null });
      t.diagnostic(`viewer: ${JSON.stringify(seen)}`);
      // The C++ viewer read the JavaScript stamps: sequences the host sent, in order.
      const stamped = readJsonLines(framesLog)
        .filter((frame) => frame.delivery === 'first')
        .map((frame) => frame.sequence);
      assert.ok(stamped.length > 0 && seen.distinctFrames === stamped.length, JSON.stringify(seen));
      assert.ok(
        stamped.every(
          (sequence, i) => sequence >= 1 && sequence <= frames && (i === 0 || sequence > stamped[i - 1]),
        ),
      );
    } finally {
      for (const child of [host, viewer]) {
        if (child && child.exitCode === null && child.signalCode === null) {
          child.kill('SIGKILL');
          await exited(child);
        }
      }
      await machine.stop();
    }
  },
);

test('the example host answers --help and refuses a mistake with status 2, never a stack trace', () => {
  const { spawnSync } = require('node:child_process');
  const cases = [
    { args: ['--help'], status: 0, stream: 'stdout', says: /^usage: node host\/examples\/host\.js/ },
    { args: ['--bogus'], status: 2, stream: 'stderr', says: /Unknown option '--bogus'/ },
    { args: ['--seconds', '0'], status: 2, stream: 'stderr', says: /must be positive numbers/ },
  ];
  for (const { args, status, stream, says } of cases) {
    const ran = spawnSync(process.execPath, [example, ...args], { encoding: 'utf8' });
    assert.strictEqual(ran.status, status, args.join(' '));
    assert.match(ran[stream], says, args.join(' '));
    assert.doesNotMatch(ran.stderr, /^\s+at /m, args.join(' '));
  }
});
