'use strict';
// The built programs the machine tests use, from OSTREL_BUILD_DIR (set by
// the test command), and which of them are missing.
const fs = require('node:fs');
const path = require('node:path');

const build = process.env.OSTREL_BUILD_DIR ?? '';
const app = path.join(build, 'Ostrel.app');
const built = {
  build,
  app,
  relay: path.join(app, 'Contents', 'MacOS', 'OstrelRelay'),
  service: path.join(build, 'bin', 'OstrelPlatformService'),
  control: path.join(build, 'bin', 'OstrelPlatformControl'),
  audioServer: path.join(build, 'bin', 'OstrelAudioServer'),
  audioPlugIn: path.join(build, 'HAL', 'OstrelAudio.driver'),
  generator: path.join(build, 'bin', 'MediaPacketGenerator'),
  viewer: path.join(build, 'bin', 'OstrelViewer'),
  anchor: path.join(build, 'Signing', 'anchor.pem'),
  addon: process.env.OSTREL_ACTIVATION_MODULE ?? path.join(build, 'lib', 'OstrelCameraActivation.node'),
};

// A skip reason naming what is not built, or false.
function missing(...names) {
  if (!build) return 'OSTREL_BUILD_DIR is not set';
  const absent = names.filter((name) => !fs.existsSync(built[name])).map((name) => built[name]);
  return absent.length > 0 && `not built: ${absent.join(', ')}`;
}

module.exports = { built, missing };
