'use strict';
// The built bridge started by the library in no simulated machine: it reports
// both devices absent and says nothing on its standard error, so the library
// warns, once a process, naming the setting that is missing.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { built, missing } = require('./support/build.js');

const library = path.join(__dirname, '..', 'lib', 'index.js');

// Runs `body` (the source of an async function given the library and the
// bridge's path) in a Node.js process of its own, so the warning's once a
// process starts afresh; its result is printed as JSON.
function inOwnProcess(body, settings) {
  const env = { ...process.env, ...settings };
  delete env.OSTREL_PLATFORM_ROOT;
  if (!settings.OSTREL_PLATFORM_WORLD) delete env.OSTREL_PLATFORM_WORLD;
  const source = `
    const ostrel = require(${JSON.stringify(library)});
    (${body})(ostrel, ${JSON.stringify(built.relay)}).then(
      (result) => console.log(JSON.stringify(result)),
      (error) => { console.log(JSON.stringify({ rejected: error.code, message: error.message })); });`;
  const ran = spawnSync(process.execPath, ['-e', source], { env, encoding: 'utf8' });
  assert.strictEqual(ran.status, 0, ran.stderr);
  return { result: JSON.parse(ran.stdout.trim()), warnings: ran.stderr.match(/OstrelWarning.*$/gm) ?? [] };
}

const warning = /OSTREL_PLATFORM_ROOT is not set, so the bridge runs in no simulated machine/;

const cases = [
  {
    name: 'status, asked twice, reports both devices absent with one warning',
    body: `async (ostrel, relayPath) => [await ostrel.status({ relayPath }), await ostrel.status({ relayPath })]`,
    world: false,
    result: [
      { camera: false, microphone: false },
      { camera: false, microphone: false },
    ],
    warnings: 1,
  },
  {
    name: 'a streaming run is refused by the bridge, with one warning',
    body: `async (ostrel, relayPath) => ostrel.startRelay({ relayPath })`,
    world: false,
    result: {
      rejected: 'ERR_OSTREL_BRIDGE_ERROR',
      message: 'Install and enable both Ostrel devices before starting',
    },
    warnings: 1,
  },
  {
    name: "a test's world is no reason to warn",
    body: `async (ostrel, relayPath) => ostrel.status({ relayPath })`,
    world: true,
    result: { camera: true, microphone: true },
    warnings: 0,
  },
];

for (const row of cases) {
  test(row.name, { skip: missing('relay', 'productWorld') }, () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-no-machine-'));
    try {
      const world = path.join(folder, 'world.json');
      fs.copyFileSync(built.productWorld, world);
      const ran = inOwnProcess(row.body, row.world ? { OSTREL_PLATFORM_WORLD: world } : {});
      assert.deepStrictEqual(ran.result, row.result);
      assert.strictEqual(ran.warnings.length, row.warnings, ran.warnings.join('\n'));
      for (const line of ran.warnings) assert.match(line, warning);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });
}
