'use strict';
// A host process that ends while its bridge still runs takes the bridge
// along, whether it exits or is killed outright. The fake bridge here
// ignores the end of its input and a closed output, and holds a connection
// to the test: the connection closes when the bridge's process has ended.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { fakeBridgeFolder, exited } = require('./support/fakes.js');

const library = path.join(__dirname, '..', 'lib', 'index.js');

const endings = [
  { name: 'exits', how: 'process.exit(0)', signal: null },
  { name: 'is killed with SIGKILL', how: '', signal: 'SIGKILL' },
];

for (const { name, how, signal } of endings) {
  test(`a host that ${name} while streaming leaves no bridge behind`, { timeout: 60000 }, async () => {
    const fake = fakeBridgeFolder();
    const socketPath = path.join(fake.folder, 'bridge.sock');
    let bridgeConnection;
    const connected = new Promise((resolve) => (bridgeConnection = resolve));
    const server = net.createServer((socket) => bridgeConnection(socket));
    await new Promise((resolve) => server.listen(socketPath, resolve));
    const host = spawn(
      process.execPath,
      [
        '-e',
        `const { startRelay } = require(${JSON.stringify(library)});
startRelay({ relayPath: ${JSON.stringify(fake.bridge)}, env: { FAKE_BRIDGE_MODE: 'linger', FAKE_BRIDGE_SOCKET: ${JSON.stringify(socketPath)} } })
  .then((relay) => { console.log(relay.pid); ${how} });
setInterval(() => {}, 1 << 30);`,
      ],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    let bridgePid = 0;
    const killTimer = setTimeout(() => {
      host.kill('SIGKILL');
      if (bridgePid) process.kill(bridgePid, 'SIGKILL');
    }, 20000);
    try {
      const socket = await connected;
      const gone = new Promise((resolve) => socket.on('close', resolve));
      socket.on('error', () => {});
      bridgePid = Number(
        await new Promise((resolve) => host.stdout.once('data', (chunk) => resolve(String(chunk)))),
      );
      assert.ok(bridgePid > 0);
      if (signal) host.kill(signal);
      assert.deepStrictEqual(await exited(host), { code: signal ? null : 0, signal });
      await gone;
      // Gone, or a zombie its new parent has not reaped yet.
      const state = fs.existsSync(`/proc/${bridgePid}/stat`)
        ? fs.readFileSync(`/proc/${bridgePid}/stat`, 'utf8').split(') ')[1][0]
        : 'gone';
      assert.match(state, /^(gone|Z|X)$/);
    } finally {
      clearTimeout(killTimer);
      server.close();
      fake.remove();
    }
  });
}
