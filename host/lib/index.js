'use strict';
// @ostrel/host: activation of the camera, the streaming bridge (one run, or
// supervised runs that restart it) and its status probe, the library's
// errors and the converters for what hosts hold.
// The example's test pattern and tone are in '@ostrel/host/testing'.
const { CameraActivation, cameraExtensionIdentifier } = require('./activation.js');
const { startRelay, createRelay, Relay, defaultMaxQueuedPackets } = require('./relay.js');
const { defaultAudioLeadFrames } = require('./audioLead.js');
const { designedPaths } = require('./pathDelays.js');
const {
  SupervisedRelay,
  createSupervisedRelay,
  startSupervisedRelay,
  supervisionDefaults,
} = require('./supervisor.js');
const { status, waitForDevices } = require('./status.js');
const { OstrelError, codes } = require('./errors.js');
const { locateRelay, locateAddon } = require('./locate.js');
const { bgraFromRgba, interleave } = require('./convert.js');
const packet = require('./packet.js');

// The process's activation emitter: 'approval-required' is heard here.
const activation = new CameraActivation();

module.exports = {
  activation,
  activate(options) {
    return activation.activate(options);
  },
  deactivate(options) {
    return activation.deactivate(options);
  },
  CameraActivation,
  cameraExtensionIdentifier,
  startRelay,
  createRelay,
  Relay,
  defaultMaxQueuedPackets,
  defaultAudioLeadFrames,
  designedPaths,
  startSupervisedRelay,
  createSupervisedRelay,
  SupervisedRelay,
  supervisionDefaults,
  status,
  waitForDevices,
  OstrelError,
  errorCodes: codes,
  locateRelay,
  locateAddon,
  bgraFromRgba,
  interleave,
  packet,
};
