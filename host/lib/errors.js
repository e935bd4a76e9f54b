'use strict';
// The library's one error type. Every error it raises or passes on is an
// OstrelError whose `code` is a stable string, so that a host tells failures
// apart by code and never by message.
const codes = Object.freeze({
  // A binary (the bridge or the addon) was found at none of the places the
  // resolver looked; `searched` lists them in order.
  notFound: 'ERR_OSTREL_NOT_FOUND',
  // The addon could not be loaded, or could not start a request.
  addon: 'ERR_OSTREL_ADDON',
  // Another activation or deactivation request of this process is outstanding.
  approvalPending: 'ERR_OSTREL_APPROVAL_PENDING',
  // The system failed the request: `activationCode` is the system's error
  // code where its description gives it, `description` the description.
  activationFailed: 'ERR_OSTREL_ACTIVATION_FAILED',
  // The addon answered with a text this library does not know.
  activationUnexpected: 'ERR_OSTREL_ACTIVATION_UNEXPECTED',
  // The bridge program could not be started at all.
  bridgeNotStarted: 'ERR_OSTREL_BRIDGE_NOT_STARTED',
  // The bridge reported an error line: `bridgeMessage` is its text.
  bridgeError: 'ERR_OSTREL_BRIDGE_ERROR',
  // The bridge exited (or was ended) without an error line: `exitCode`, `signal`.
  bridgeExited: 'ERR_OSTREL_BRIDGE_EXITED',
  // The bridge wrote a line this library cannot match to a packet.
  bridgeProtocol: 'ERR_OSTREL_BRIDGE_PROTOCOL',
  // A streaming run is already active in this process.
  runActive: 'ERR_OSTREL_RUN_ACTIVE',
  // A send after close() or after the run ended.
  runClosed: 'ERR_OSTREL_RUN_CLOSED',
  // A video frame or an audio block the bridge would refuse, found before a byte was written.
  invalidFrame: 'ERR_OSTREL_INVALID_FRAME',
  invalidAudio: 'ERR_OSTREL_INVALID_AUDIO',
  // `OstrelRelay status` did not answer with a status.
  statusFailed: 'ERR_OSTREL_STATUS_FAILED',
  // A supervised run failed again after its last allowed restart in a row:
  // `restarts`, `reason` (of the last failure), `cause` (its error, if any).
  supervisionGaveUp: 'ERR_OSTREL_SUPERVISION_GAVE_UP',
});

class OstrelError extends Error {
  // `details` become properties of the error (`cause` stays the standard one).
  constructor(code, message, details = {}) {
    const { cause, ...rest } = details;
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'OstrelError';
    this.code = code;
    Object.assign(this, rest);
  }
}

module.exports = { OstrelError, codes };
