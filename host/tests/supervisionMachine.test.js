'use strict';
// On a machine: the camera extension is killed while the example host
// streams, and the platform launches it again, as macOS does. The bridge of
// that moment feeds a camera that is gone, so its frames are refused for
// good; the library's supervision alone (the example host has no code for
// it) starts a new run, and the viewer sees the host's frames again.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Lines } = require('./support/lines.js');
const { FileLines } = require('../machine/Lines.js');
const { exited } = require('./support/fakes.js');
const { Machine } = require('./support/machine.js');
const { built, missing } = require('./support/build.js');

const example = path.join(__dirname, '..', 'examples', 'host.js');

const stampedFirst = (frame) => frame.delivery === 'first' && typeof frame.sequence === 'number';

test(
  'the camera extension killed under a supervised host: a new run starts by itself and the viewer sees its frames again',
  { skip: missing('service', 'control', 'audioServer', 'audioPlugIn', 'app', 'anchor', 'addon', 'viewer') },
  async (t) => {
    const machine = new Machine();
    let host = null;
    let viewer = null;
    try {
      await machine.startService();
      await machine.startAudioServer();
      // Longer than the test needs: it ends the host itself.
      host = spawn(
        process.execPath,
        [example, '--seconds', '60', '--addon', built.addon, '--relay', built.relay],
        { env: machine.hostEnv(), stdio: ['ignore', 'pipe', 'inherit'] },
      );
      const hostLines = new Lines(host.stdout);
      assert.strictEqual((await hostLines.nextJson()).event, 'approval-required');
      machine.control('approve', 'com.ostrel.camera');
      assert.deepStrictEqual(await hostLines.nextJson(), { event: 'activated' });
      assert.deepStrictEqual(await hostLines.nextJson(), { event: 'status', camera: true, microphone: true });
      const { relayPid: firstBridge } = await hostLines.nextJson((line) => line.event === 'ready');

      const framesLog = path.join(machine.folder, 'frames.jsonl');
      fs.writeFileSync(framesLog, '');
      viewer = spawn(built.viewer, ['--frames-log', framesLog], {
        env: { ...process.env, OSTREL_PLATFORM_ROOT: machine.root },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      const viewerLines = new Lines(viewer.stdout);
      const frames = new FileLines(framesLog, exited(viewer));
      assert.ok(await frames.nextJson(stampedFirst), 'the viewer saw no frame of the host');

      const [extension] = JSON.parse(machine.control('list', '--json')).filter(
        (listed) => listed.identifier === 'com.ostrel.camera',
      );
      assert.ok(extension && extension.pid > 0, machine.control('list', '--json'));
      process.kill(extension.pid, 'SIGKILL');

      const restarting = await hostLines.nextJson((line) => line.event === 'restarting' || line.summary);
      t.diagnostic(`host: ${JSON.stringify(restarting)}`);
      assert.deepStrictEqual(restarting, {
        event: 'restarting',
        reason: 'camera-restarted',
        attempt: 1,
        delayMs: 0,
        error: null,
      });
      const restarted = await hostLines.nextJson((line) => line.event === 'restarted' || line.summary);
      assert.strictEqual(restarted.event, 'restarted', JSON.stringify(restarted));
      assert.notStrictEqual(restarted.relayPid, firstBridge);
      // Drawn once the new run was ready: only it can have carried them.
      const again = await frames.nextJson(
        (frame) => stampedFirst(frame) && frame.sequence >= restarted.nextFrame,
      );
      assert.ok(again, `the viewer saw no frame from ${restarted.nextFrame} on`);
      const [relaunched] = JSON.parse(machine.control('list', '--json'));
      assert.notStrictEqual(relaunched.pid, extension.pid);

      host.kill('SIGTERM');
      const summary = await hostLines.nextJson((line) => line.summary === true);
      t.diagnostic(`host: ${JSON.stringify(summary)}`);
      assert.deepStrictEqual(await exited(host), { code: 0, signal: null });
      // More than one only when a new bridge came before the platform had seen the last one go.
      assert.ok(summary.restarts >= 1, JSON.stringify(summary));
      assert.deepStrictEqual([summary.error, summary.relayExit], [null, 0]);
      viewer.kill('SIGTERM');
      const seen = await viewerLines.nextJson((line) => line.summary === true);
      assert.deepStrictEqual(await exited(viewer), { code: 0, signal: null });
      t.diagnostic(`viewer: ${JSON.stringify(seen)}`);
      assert.ok(seen.deviceRestarts >= 1, JSON.stringify(seen));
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
