'use strict';
// The Ostrel host library: activation of the camera, the streaming bridge
// and its status probe, and the test sources of the example host.
const { CameraActivation, ActivationError } = require('./activation.js');
const { startRelay, Relay, defaultMaxQueuedPackets } = require('./relay.js');
const { status, waitForDevices } = require('./status.js');
const packet = require('./packet.js');
const frameStamp = require('./frameStamp.js');
const { TestPattern } = require('./testPattern.js');
const tone = require('./tone.js');

// The process's activation emitter: 'approval-required' is heard here.
const activation = new CameraActivation();

module.exports = {
  activation,
  activate: (options) => activation.activate(options),
  deactivate: (options) => activation.deactivate(options),
  CameraActivation,
  ActivationError,
  startRelay,
  Relay,
  defaultMaxQueuedPackets,
  status,
  waitForDevices,
  packet,
  frameStamp,
  TestPattern,
  tone,
};
