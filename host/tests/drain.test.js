'use strict';
// The end of a program is heard: a host streams the tone for a second, its
// last marker in its last four frames, and closes the run at once; a
// recorder on "Ostrel Microphone" must hear that marker. The bridge drops
// what it still holds when its input ends, so this holds only because
// close() waits for the audio sent to play.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { Lines } = require('./support/lines.js');
const { exited, readJsonLines } = require('./support/fakes.js');
const { Machine } = require('./support/machine.js');
const { built, missing } = require('./support/build.js');

const library = path.join(__dirname, '..', 'lib', 'index.js');
const testing = path.join(__dirname, '..', 'lib', 'testing', 'index.js');
const lastMarker = 48000; // 1 s: ten markers after the first
const programFrames = lastMarker + 4;

// Activates, starts the bridge, says "ready", streams once told "go" (1,600
// frames a frame period, one period ahead of real time) and closes.
const hostScript = `'use strict';
const ostrel = require(${JSON.stringify(library)});
const { tone } = require(${JSON.stringify(testing)});
const say = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
ostrel.activation.on('approval-required', () => say({ event: 'approval-required' }));
(async () => {
  await ostrel.activate({ addonPath: ${JSON.stringify(built.addon)} });
  await ostrel.waitForDevices({ relayPath: ${JSON.stringify(built.relay)} });
  const relay = await ostrel.startRelay({ relayPath: ${JSON.stringify(built.relay)} });
  say({ event: 'ready' });
  await new Promise((resolve) => process.stdin.once('data', resolve));
  process.stdin.destroy();
  const start = performance.now();
  for (let first = 0, n = 0; first < ${programFrames}; first += 1600, ++n) {
    const wait = start + n * (1000 / 30) - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    const count = Math.min(1600, ${programFrames} - first);
    const { accepted } = await relay.sendAudio(tone.toneBlock(first, count));
    if (!accepted) say({ event: 'refused', first });
  }
  say({ event: 'closed', ...(await relay.close()) });
})().catch((error) => {
  say({ event: 'failed', error: error.message });
  process.exitCode = 1;
});`;

test(
  'the last marker of a program closed right after its last block is heard',
  { skip: missing('service', 'control', 'audioServer', 'audioPlugIn', 'app', 'anchor', 'addon', 'recorder') },
  async () => {
    const machine = new Machine();
    const children = [];
    try {
      await machine.startService();
      await machine.startAudioServer();
      const host = spawn(process.execPath, ['-e', hostScript], {
        env: machine.hostEnv(),
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      children.push(host);
      const hostLines = new Lines(host.stdout);
      assert.deepStrictEqual(await hostLines.nextJson(), { event: 'approval-required' });
      machine.control('approve', 'com.ostrel.camera');
      assert.deepStrictEqual(await hostLines.nextJson(), { event: 'ready' });

      // Counted in the device's frames, not in time: the recording ends after
      // 4 s of input, three more than the program lasts.
      const markersLog = path.join(machine.folder, 'markers.jsonl');
      const recorder = spawn(
        built.recorder,
        ['--seconds', '4', '--output', path.join(machine.folder, 'heard.wav'), '--markers-log', markersLog],
        {
          env: { ...process.env, OSTREL_PLATFORM_ROOT: machine.root },
          stdio: ['ignore', 'pipe', 'inherit'],
        },
      );
      children.push(recorder);
      const recorderLines = new Lines(recorder.stdout);
      assert.strictEqual((await recorderLines.nextJson()).state, 'recording');
      host.stdin.end('go\n');

      assert.deepStrictEqual(await hostLines.nextJson(), {
        event: 'closed',
        code: 0,
        signal: null,
        error: null,
      });
      assert.deepStrictEqual(await exited(host), { code: 0, signal: null });
      assert.strictEqual(
        (await recorderLines.nextJson((line) => line.state !== undefined)).state,
        'finished',
      );
      assert.deepStrictEqual(await exited(recorder), { code: 0, signal: null });
      const positions = readJsonLines(markersLog).map((marker) => marker.position);
      assert.ok(positions.includes(lastMarker), `markers heard: ${positions.join(', ')}`);
    } finally {
      for (const child of children) {
        if (child.exitCode === null && child.signalCode === null) {
          child.kill('SIGKILL');
          await exited(child);
        }
      }
      await machine.stop();
    }
  },
);
