'use strict';
// The built programs the machine tests use, from OSTREL_BUILD_DIR (set by
// the test command), and which of them are missing.
const fs = require('node:fs');
const path = require('node:path');

const { builtPrograms } = require('../../machine/Machine.js');

const build = process.env.OSTREL_BUILD_DIR ?? '';
const programs = builtPrograms(build);
const built = {
  ...programs,
  generator: path.join(build, 'bin', 'MediaPacketGenerator'),
  // The in-process world with our devices, as a world setting's document.
  productWorld: path.join(build, 'testing', 'productWorld.json'),
  addon: process.env.OSTREL_ACTIVATION_MODULE ?? programs.addon,
};

// A skip reason naming what is not built, or false.
function missing(...names) {
  if (!build) return 'OSTREL_BUILD_DIR is not set';
  const absent = names.filter((name) => !fs.existsSync(built[name])).map((name) => built[name]);
  return absent.length > 0 && `not built: ${absent.join(', ')}`;
}

module.exports = { built, missing };
