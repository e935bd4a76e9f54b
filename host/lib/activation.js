'use strict';
// Activation and deactivation of the camera extension through the
// OstrelCameraActivation addon, as promises. "approval-required" is an
// event of the emitter while the promise stays pending.
const { EventEmitter } = require('node:events');
const path = require('node:path');

let loaded = null;

// The addon submits its requests on the main dispatch queue. On macOS the
// host's main thread must run its run loop for that queue to be served (an
// Electron host does; plain Node does not). The simulated platform serves it
// from a thread of its own when the process says so before the addon loads.
function loadAddon(addonPath) {
  const named = addonPath ?? process.env.OSTREL_ACTIVATION_MODULE;
  if (!named) {
    throw new Error('Name the built OstrelCameraActivation.node with addonPath or OSTREL_ACTIVATION_MODULE');
  }
  const file = path.resolve(named);
  if (loaded && loaded.file === file) return loaded.addon;
  if (process.platform !== 'darwin' && process.env.OSTREL_PLATFORM_MAIN_QUEUE === undefined) {
    process.env.OSTREL_PLATFORM_MAIN_QUEUE = 'thread';
  }
  loaded = { file, addon: require(file) };
  return loaded.addon;
}

class ActivationError extends Error {
  constructor(text, operation) {
    super(text);
    this.name = 'ActivationError';
    this.text = text;
    this.operation = operation;
  }
}

// Events: 'approval-required' ({ operation }), any number of times while a
// request waits for the user.
class CameraActivation extends EventEmitter {
  constructor({ addonPath } = {}) {
    super();
    this.addonPath = addonPath;
  }

  // Resolves with "activated" or "restart-required".
  activate(options) {
    return this.request('activate', options);
  }

  // Resolves with "deactivated" or "restart-required".
  deactivate(options) {
    return this.request('deactivate', options);
  }

  request(operation, { addonPath } = {}) {
    return new Promise((resolve, reject) => {
      const addon = loadAddon(addonPath ?? this.addonPath);
      addon.request(operation, (text) => {
        if (text === 'approval-required') this.emit('approval-required', { operation });
        // The system says "activated" when any request completed.
        else if (text === 'activated') resolve(operation === 'activate' ? 'activated' : 'deactivated');
        else if (text === 'restart-required') resolve(text);
        else if (text.startsWith('error:')) reject(new ActivationError(text, operation));
        else reject(new ActivationError(`Unexpected camera activation outcome: ${text}`, operation));
      });
    });
  }
}

module.exports = { CameraActivation, ActivationError, loadAddon };
