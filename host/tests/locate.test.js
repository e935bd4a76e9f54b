'use strict';
// The resolver's order on made-up layouts: each case names the files that
// exist and the process as the resolver sees it.
const test = require('node:test');
const assert = require('node:assert');
const { locateRelay, locateAddon } = require('../lib/locate.js');

const pkg = '/app/node_modules/@ostrel/host';

function host({
  files = [],
  env = {},
  electron = false,
  resourcesPath,
  execPath = '/usr/bin/node',
  packageDir = pkg,
}) {
  const present = new Set(files);
  return {
    env,
    platform: 'darwin',
    arch: 'arm64',
    packageDir,
    electron,
    resourcesPath,
    execPath,
    exists: (file) => present.has(file),
  };
}

const cases = [
  {
    name: 'the explicit option first, even beside everything else',
    locate: locateRelay,
    explicit: '/opt/OstrelRelay',
    host: {
      files: ['/opt/OstrelRelay', `${pkg}/prebuilds/darwin-arm64/OstrelRelay`],
      env: { OSTREL_RELAY_PATH: '/env/OstrelRelay' },
    },
    found: '/opt/OstrelRelay',
  },
  {
    name: 'then the environment override',
    locate: locateAddon,
    host: {
      files: [
        '/env/OstrelCameraActivation.node',
        `${pkg}/prebuilds/darwin-arm64/OstrelCameraActivation.node`,
      ],
      env: { OSTREL_ACTIVATION_MODULE: '/env/OstrelCameraActivation.node' },
    },
    found: '/env/OstrelCameraActivation.node',
  },
  {
    name: "then the package's prebuilds",
    locate: locateRelay,
    host: {
      files: [`${pkg}/prebuilds/darwin-arm64/OstrelRelay`, '/Host.app/Contents/MacOS/OstrelRelay'],
      execPath: '/Host.app/Contents/MacOS/Host',
    },
    found: `${pkg}/prebuilds/darwin-arm64/OstrelRelay`,
  },
  {
    name: 'a package inside app.asar is looked for in app.asar.unpacked',
    locate: locateAddon,
    host: {
      packageDir: '/Host.app/Contents/Resources/app.asar/node_modules/@ostrel/host',
      files: [
        '/Host.app/Contents/Resources/app.asar.unpacked/node_modules/@ostrel/host/prebuilds/darwin-arm64/OstrelCameraActivation.node',
      ],
      electron: true,
      resourcesPath: '/Host.app/Contents/Resources',
    },
    found:
      '/Host.app/Contents/Resources/app.asar.unpacked/node_modules/@ostrel/host/prebuilds/darwin-arm64/OstrelCameraActivation.node',
  },
  {
    name: "inside Electron, the resources folder's own copy",
    locate: locateRelay,
    host: {
      packageDir: '/Host.app/Contents/Resources/app.asar/node_modules/@ostrel/host',
      files: ['/Host.app/Contents/Resources/OstrelRelay'],
      electron: true,
      resourcesPath: '/Host.app/Contents/Resources',
    },
    found: '/Host.app/Contents/Resources/OstrelRelay',
  },
  {
    name: "inside an app bundle, the bundle's own bridge and addon",
    locate: locateRelay,
    host: {
      files: ['/Applications/Host.app/Contents/MacOS/OstrelRelay'],
      execPath: '/Applications/Host.app/Contents/MacOS/Host',
    },
    found: '/Applications/Host.app/Contents/MacOS/OstrelRelay',
  },
  {
    name: 'on the simulated platform, the main bundle its setting names',
    locate: locateRelay,
    host: {
      files: ['/build/Ostrel.app/Contents/MacOS/OstrelRelay'],
      env: { OSTREL_PLATFORM_MAIN_BUNDLE: '/build/Ostrel.app' },
    },
    found: '/build/Ostrel.app/Contents/MacOS/OstrelRelay',
  },
  {
    name: 'an explicit option that names nothing is an error, not a reason to look on',
    locate: locateRelay,
    explicit: '/nowhere/OstrelRelay',
    host: { files: [`${pkg}/prebuilds/darwin-arm64/OstrelRelay`] },
    searched: ['/nowhere/OstrelRelay'],
  },
  {
    name: 'nothing anywhere: the error lists every place looked, in order',
    locate: locateAddon,
    host: {
      electron: true,
      resourcesPath: '/Host.app/Contents/Resources',
      execPath: '/Host.app/Contents/MacOS/Host',
    },
    searched: [
      `${pkg}/prebuilds/darwin-arm64/OstrelCameraActivation.node`,
      '/Host.app/Contents/Resources/OstrelCameraActivation.node',
      '/Host.app/Contents/Resources/app.asar.unpacked/node_modules/@ostrel/host/prebuilds/darwin-arm64/OstrelCameraActivation.node',
      '/Host.app/Contents/Resources/OstrelCameraActivation.node',
    ].filter((place, index, all) => all.indexOf(place) === index),
  },
];

for (const c of cases) {
  test(`resolver: ${c.name}`, () => {
    const seen = host(c.host);
    if (c.found) {
      assert.strictEqual(c.locate(c.explicit, seen), c.found);
      return;
    }
    assert.throws(
      () => c.locate(c.explicit, seen),
      (error) => {
        assert.strictEqual(error.code, 'ERR_OSTREL_NOT_FOUND');
        assert.deepStrictEqual(error.searched, c.searched);
        for (const place of c.searched) assert.ok(error.message.includes(place), error.message);
        return true;
      },
    );
  });
}
