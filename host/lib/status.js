'use strict';
// `OstrelRelay status`: whether both virtual devices are installed.
const { execFile } = require('node:child_process');
const { OstrelError, codes } = require('./errors.js');
const { locateRelay } = require('./locate.js');
const { warnOutsideMachine } = require('./simulatedPlatform.js');

// Resolves with the parsed result, { camera, microphone }.
function status({ relayPath, env } = {}) {
  return new Promise((resolve, reject) => {
    const file = locateRelay(relayPath);
    const settings = { ...process.env, ...env };
    warnOutsideMachine(settings);
    execFile(file, ['status'], { env: settings, encoding: 'utf8' }, (error, stdout) => {
      const line = stdout.trim().split('\n').pop() ?? '';
      let report = null;
      try {
        report = JSON.parse(line);
      } catch {
        // reported below
      }
      if (!error && report && typeof report.camera === 'boolean') {
        resolve(report);
      } else if (report && typeof report.error === 'string') {
        reject(new OstrelError(codes.bridgeError, report.error, { bridgeMessage: report.error }));
      } else {
        const why = error ? error.message : line;
        reject(
          new OstrelError(codes.statusFailed, `OstrelRelay status failed: ${why}`, {
            cause: error ?? undefined,
          }),
        );
      }
    });
  });
}

// Resolves with the first status that matches `want` (by default both devices
// present), or the last one after `timeoutMs`. A camera extension that was just
// activated publishes its device a moment later, and one just deactivated
// leaves a moment later, so a host waits for the change before relying on it.
async function waitForDevices({
  relayPath,
  env,
  want = { camera: true, microphone: true },
  timeoutMs = 10000,
  intervalMs = 100,
} = {}) {
  const deadline = Date.now() + timeoutMs;
  const matches = (report) => Object.entries(want).every(([device, present]) => report[device] === present);
  for (;;) {
    const report = await status({ relayPath, env });
    if (matches(report) || Date.now() >= deadline) return report;
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

module.exports = { status, waitForDevices };
