'use strict';
// Activation and deactivation of the camera extension through the
// OstrelCameraActivation addon, as promises. "approval-required" is an
// event of the emitter while the promise stays pending.
const { EventEmitter } = require('node:events');
const { OstrelError, codes } = require('./errors.js');
const { locateAddon } = require('./locate.js');
const { prepareMainQueue } = require('./simulatedPlatform.js');

// The extension every request is about (the addon names no other).
const cameraExtensionIdentifier = 'com.ostrel.camera';

let loaded = null;

// The addon submits its requests on the main dispatch queue. On macOS the
// host's main thread must run its run loop for that queue to be served (an
// Electron main process does; plain Node does not).
function loadAddon(addonPath) {
  const file = locateAddon(addonPath);
  if (loaded && loaded.file === file) return loaded.addon;
  prepareMainQueue();
  try {
    loaded = { file, addon: require(file) };
  } catch (error) {
    throw new OstrelError(codes.addon, `Cannot load ${file}: ${error.message}`, { cause: error });
  }
  return loaded.addon;
}

// The system's error code in a failure's description, where it gives one
// ("... (OSSystemExtensionErrorDomain error 4.)"), else null.
function activationCodeOf(description) {
  const match = /OSSystemExtensionErrorDomain error (\d+)/.exec(description);
  return match ? Number(match[1]) : null;
}

// What the addon throws, as the library's errors.
function addonFailure(error, operation) {
  if (error?.message === 'Camera approval is already pending') {
    return new OstrelError(codes.approvalPending, error.message, { operation, cause: error });
  }
  return new OstrelError(codes.addon, error?.message ?? String(error), { operation, cause: error });
}

// Events: 'approval-required' ({ operation, identifier }), any number of
// times while a request waits for the user to allow `identifier`.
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
      const outcome = (text) => {
        if (text === 'approval-required') {
          this.emit('approval-required', { operation, identifier: cameraExtensionIdentifier });
        } else if (text === 'activated') {
          // The system says "activated" when any request completed.
          resolve(operation === 'activate' ? 'activated' : 'deactivated');
        } else if (text === 'restart-required') {
          resolve(text);
        } else if (text.startsWith('error:')) {
          const description = text.slice('error:'.length);
          reject(
            new OstrelError(codes.activationFailed, text, {
              operation,
              description,
              activationCode: activationCodeOf(description),
            }),
          );
        } else {
          reject(
            new OstrelError(codes.activationUnexpected, `Unexpected camera activation outcome: ${text}`, {
              operation,
            }),
          );
        }
      };
      try {
        addon.request(operation, outcome);
      } catch (error) {
        reject(addonFailure(error, operation));
      }
    }).catch((error) => {
      throw error instanceof OstrelError ? error : addonFailure(error, operation);
    });
  }
}

module.exports = { CameraActivation, cameraExtensionIdentifier, loadAddon };
