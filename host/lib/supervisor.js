'use strict';
// A streaming run that keeps itself going. The bridge never starts again by
// itself: when it exits, or when the camera extension or the audio server
// restarts under it (its acknowledgements of that kind turn false for good),
// only a new run of `OstrelRelay stream` carries the program again. The
// supervisor ends such a run and starts the next, with backoff, under the
// same handle, so that a host's sends never see the gap as an error.
const { EventEmitter } = require('node:events');
const { createRelay } = require('./relay.js');
const { status } = require('./status.js');
const { OstrelError, codes } = require('./errors.js');
const { videoPayload, audioPayloads } = require('./packet.js');

const supervisionDefaults = Object.freeze({
  // The first restart after a run that carried the program is at once; each
  // further one in a row waits twice as long as the one before, from
  // initialDelayMs up to maxDelayMs.
  initialDelayMs: 100,
  maxDelayMs: 5000,
  // A run that fails after this many restarts in a row, none of which
  // carried the program again, is not restarted: the supervisor gives up.
  maxRestarts: 8,
  // A kind is lost when every acknowledgement of it has been false for this
  // long on the supervisor's clock, over at least refusalCount of them (so
  // that one late acknowledgement after a stall does not count as a second).
  refusalMs: 1000,
  refusalCount: 3,
  // Lost video restarts the run only once `OstrelRelay status` finds the
  // camera again (a new bridge would be refused before that); the status is
  // asked at most once per this many milliseconds, and only while every
  // video acknowledgement stays false.
  probeIntervalMs: 1000,
});

// A run the supervisor ends that has not exited this long after its input
// was closed is killed.
const endGraceMs = 2000;

const systemClock = Object.freeze({
  now: () => performance.now(),
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle),
});

let current = null;

// Events: 'ready' when the first run is ready; 'ack' ({ kind, accepted,
// packet, run }) for each acknowledgement of any run (`run` counts the runs
// from 0, `packet` the packets of that run); 'restarting' ({ reason,
// attempt, delayMs, error }) when a run has ended and the next is due in
// delayMs; 'restarted' ({ attempt, pid }) when that run is ready; 'status'
// ({ camera, microphone }) for each probe made while every video frame is
// refused (the camera absent: its extension has not come back yet); 'gaveUp'
// (OstrelError) when it stops restarting; 'exit' ({ code, signal, error })
// once at the very end; 'error' (OstrelError) when it ends in failure, only
// while someone listens.
class SupervisedRelay extends EventEmitter {
  constructor({
    relayPath,
    env,
    maxQueuedPackets,
    audioLead,
    syncOffsetMs,
    supervise = true,
    clock = systemClock,
  } = {}) {
    super();
    this.relayOptions = { relayPath, env, maxQueuedPackets, audioLead, syncOffsetMs };
    const given = supervise === true || supervise === false ? {} : supervise;
    this.supervision =
      supervise === false
        ? null
        : {
            ...supervisionDefaults,
            ...Object.fromEntries(Object.entries(given).filter(([, value]) => value !== undefined)),
          };
    this.clock = clock;
    this.run = null; // the live run: { relay, number, ready, succeeded, ending, ... }
    this.runs = 0;
    this.restarts = 0; // every restart of this handle
    this.inARow = 0; // restarts since a run last carried the program
    this.kindsSent = new Set();
    this.restartTimer = null;
    this.closing = false;
    this.done = false;
    this.failure = null;
    this.lastEnd = null;
    this.tail = Promise.resolve(); // the last send's settling, for order across runs
    this.ready = new Promise((resolve, reject) => {
      this.readyOutcome = { resolve, reject };
    });
    this.ready.catch(() => {});
    this.ended = new Promise((resolve) => (this.endedOutcome = resolve));
    this.startRun(); // throws, as createRelay does, when the first run cannot be started
  }

  // The live run's bridge (null between runs) and what it holds.
  get relay() {
    return this.run ? this.run.relay : null;
  }
  get pid() {
    return this.run ? this.run.relay.pid : undefined;
  }
  get heldPackets() {
    return this.run ? this.run.relay.heldPackets : 0;
  }
  get heldBytes() {
    return this.run ? this.run.relay.heldBytes : 0;
  }
  get pendingPackets() {
    return this.run ? this.run.relay.pendingPackets : 0;
  }

  sendVideo(frame) {
    const payload = videoPayload(frame);
    if (payload instanceof Error) {
      return Promise.reject(new OstrelError(codes.invalidFrame, payload.message, { cause: payload }));
    }
    this.kindsSent.add('video');
    return this.send(
      (relay) => relay.sendVideo(frame),
      () => ({ kind: 'video', accepted: false }),
    );
  }

  sendAudio(samples) {
    const payloads = audioPayloads(samples);
    if (payloads instanceof Error) {
      return Promise.reject(new OstrelError(codes.invalidAudio, payloads.message, { cause: payloads }));
    }
    this.kindsSent.add('audio');
    return this.send(
      (relay) => relay.sendAudio(samples),
      () => ({ kind: 'audio', accepted: false, blocks: payloads.map(() => false) }),
    );
  }

  // A send to the live run, or, between runs, one resolved as not accepted;
  // either way settled after every earlier send, so that order holds across
  // runs too.
  send(toRelay, dropped) {
    let outcome;
    if (this.failure) outcome = Promise.reject(this.failure);
    else if (this.closing)
      outcome = Promise.reject(new OstrelError(codes.runClosed, 'The streaming run is closing'));
    else if (!this.run || this.run.ending) outcome = Promise.resolve(dropped());
    else {
      outcome = toRelay(this.run.relay).catch((error) => {
        // The run failed under it: while supervising the send is dropped
        // (another run follows); once given up, it rejects with why.
        if (this.failure) throw this.failure;
        if (this.closing || !this.supervision) throw error;
        return dropped();
      });
    }
    // Handled here as well: a refusal may wait long behind earlier sends.
    outcome.catch(() => {});
    const ordered = this.tail.then(() => outcome);
    this.tail = ordered.then(
      () => {},
      () => {},
    );
    return ordered;
  }

  // Ends the live run as Relay.close does ({ drain = true }) and stops
  // supervising; resolves with the last run's { code, signal, error }.
  async close({ drain = true } = {}) {
    if (!this.closing) {
      this.closing = true;
      this.cancelRestart();
      if (this.run && !this.run.ending) this.run.relay.close({ drain });
      else if (!this.run) this.finish(this.lastEnd ?? { code: null, signal: null, error: null }, null);
    }
    return this.ended;
  }

  // Ends the live run at once and stops supervising.
  kill(signal = 'SIGTERM') {
    if (!this.closing) {
      this.closing = true;
      this.cancelRestart();
      if (this.run) this.run.relay.kill(signal);
      else this.finish(this.lastEnd ?? { code: null, signal: null, error: null }, null);
    }
    return this.ended;
  }

  startRun() {
    const relay = createRelay(this.relayOptions);
    const run = {
      relay,
      number: this.runs++,
      ready: false,
      succeeded: false,
      ending: null, // the reason the supervisor ends it
      endTimer: null,
      accepted: new Set(),
      refused: { video: { since: 0, count: 0 }, audio: { since: 0, count: 0 } },
      probing: false,
      lastProbe: -Infinity,
    };
    this.run = run;
    relay.on('ready', () => {
      run.ready = true;
      if (run.number === 0) {
        this.readyOutcome.resolve();
        this.emit('ready');
      } else {
        this.emit('restarted', { attempt: this.inARow, pid: relay.pid });
      }
    });
    relay.on('ack', (ack) => this.onAck(run, ack));
    relay.on('exit', (end) => this.onRunEnded(run, end));
  }

  onAck(run, ack) {
    this.emit('ack', { ...ack, run: run.number });
    if (!this.supervision || this.closing || run.ending) return;
    const { kind } = ack;
    if (ack.accepted) run.accepted.add(kind);
    // A run carries the program once it has had an accepted acknowledgement
    // of each kind the host sends: only then is a failure after it a first.
    if (!run.succeeded && [...this.kindsSent].every((sent) => run.accepted.has(sent))) {
      run.succeeded = true;
      this.inARow = 0;
    }
    const refused = run.refused[kind];
    if (ack.accepted) {
      refused.count = 0;
      return;
    }
    const now = this.clock.now();
    if (refused.count++ === 0) refused.since = now;
    const { refusalMs, refusalCount } = this.supervision;
    if (refused.count < refusalCount || now - refused.since < refusalMs) return;
    if (kind === 'audio') this.endRun(run, 'microphone-lost');
    else this.probeCamera(run, now);
  }

  // Every video acknowledgement has been false for a while: the camera's
  // extension is gone or has restarted. Only a restarted one takes a new run.
  probeCamera(run, now) {
    if (run.probing || now - run.lastProbe < this.supervision.probeIntervalMs) return;
    run.probing = true;
    run.lastProbe = now;
    const { relayPath, env } = this.relayOptions;
    status({ relayPath, env }).then(
      (report) => {
        run.probing = false;
        if (this.run !== run || run.ending || this.closing) return;
        this.emit('status', report);
        if (report.camera && run.refused.video.count > 0) this.endRun(run, 'camera-restarted');
      },
      () => (run.probing = false), // asked again at the next interval
    );
  }

  endRun(run, reason) {
    run.ending = reason;
    run.relay.close({ drain: false });
    run.endTimer = setTimeout(() => run.relay.kill('SIGKILL'), endGraceMs);
  }

  onRunEnded(run, end) {
    clearTimeout(run.endTimer);
    this.run = null;
    this.lastEnd = end;
    const failure = run.relay.failure;
    const error = failure && failure.code !== codes.runClosed ? failure : null;
    if (this.closing) {
      this.finish(end, null);
    } else if (!this.supervision || (run.number === 0 && !run.ready)) {
      // Unsupervised, or a first start that failed: the host hears of it at once.
      this.finish(end, error ?? run.relay.failure);
    } else {
      this.restartAfter(run.ending ?? 'bridge-exited', run.ending ? null : error);
    }
  }

  restartAfter(reason, error) {
    const { initialDelayMs, maxDelayMs, maxRestarts } = this.supervision;
    if (this.inARow >= maxRestarts) {
      const why = error ? error.message : reasonText[reason];
      const failure = new OstrelError(
        codes.supervisionGaveUp,
        `OstrelRelay failed again after ${this.inARow} restarts in a row: ${why}`,
        { cause: error ?? undefined, reason, restarts: this.inARow },
      );
      this.emit('gaveUp', failure);
      this.finish({ ...this.lastEnd, error: failure.message }, failure);
      return;
    }
    const attempt = ++this.inARow;
    ++this.restarts;
    const delayMs = attempt === 1 ? 0 : Math.min(initialDelayMs * 2 ** (attempt - 2), maxDelayMs);
    this.emit('restarting', { reason, attempt, delayMs, error });
    // Never from within the ended run's own exit event: the next run may
    // start only once the library has seen the last one end.
    this.restartTimer = this.clock.setTimeout(() => {
      this.restartTimer = null;
      if (this.closing) return;
      try {
        this.startRun();
      } catch (startError) {
        this.restartAfter('bridge-exited', startError);
      }
    }, delayMs);
  }

  cancelRestart() {
    if (this.restartTimer === null) return;
    this.clock.clearTimeout(this.restartTimer);
    this.restartTimer = null;
  }

  finish(end, failure) {
    if (this.done) return;
    this.done = true;
    this.failure = failure;
    if (failure) this.readyOutcome.reject(failure);
    else this.readyOutcome.resolve();
    if (failure && this.listenerCount('error') > 0) this.emit('error', failure);
    this.emit('exit', end);
    this.endedOutcome(end);
  }
}

const reasonText = {
  'bridge-exited': 'the bridge ended',
  'camera-restarted': 'every video frame was refused after the camera restarted',
  'microphone-lost': 'every audio block was refused',
};

// A supervised run, returned at once; its first run starts now (and throws
// as createRelay does when it cannot). One at a time per process.
function createSupervisedRelay(options) {
  if (current && !current.done) {
    throw new OstrelError(
      codes.runActive,
      'A streaming run is already active: close it before starting another',
    );
  }
  current = new SupervisedRelay(options);
  return current;
}

// Resolves with the SupervisedRelay once its first run is ready; rejects,
// once that run has ended, when it could not start (a first start is not
// retried: it fails for a reason the host must fix).
async function startSupervisedRelay(options) {
  const supervised = createSupervisedRelay(options);
  try {
    await supervised.ready;
  } catch (error) {
    await supervised.ended;
    throw error;
  }
  return supervised;
}

module.exports = { SupervisedRelay, createSupervisedRelay, startSupervisedRelay, supervisionDefaults };
