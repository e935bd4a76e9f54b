'use strict';
// One streaming run of `OstrelRelay stream`: packets written to its input in
// order, one acknowledgement line per packet read back in the same order.
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const readline = require('node:readline');
const { setTimeout: sleep } = require('node:timers/promises');
const { spawnTied } = require('./children.js');
const { OstrelError, codes } = require('./errors.js');
const { locateRelay } = require('./locate.js');
const { warnOutsideMachine } = require('./simulatedPlatform.js');
const { AudioLeadKeeper } = require('./audioLead.js');
const { designedPaths } = require('./pathDelays.js');
const {
  PacketKind,
  audioSampleRate,
  audioBytesPerFrame,
  encodeHeader,
  videoPayload,
  audioPayloads,
  maxAudioFrames,
} = require('./packet.js');

// Packets handed to the pipe's stream whose bytes have not all reached the
// pipe yet. Two keep the bridge busy (one being read, the next one waiting)
// while the memory held stays at two packets whatever the host sends.
const defaultMaxQueuedPackets = 2;

// After the last accepted audio has had its time to play from the bridge's
// staging ring, what its output still holds on its way into the microphone:
// the output renders up to two I/O cycles (512 frames each) ahead. A margin
// of about five cycles.
const drainMarginMs = 50;

const systemClock = Object.freeze({
  now: () => performance.now(),
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle),
});

// How long video frames wait before they are written, from the option
// `syncOffsetMs`: 'auto' holds them by as much as the designed audio path
// is longer than the designed video path (nothing when it is shorter), a
// number of milliseconds holds them that long, 0 or false (the default) not
// at all.
function videoHoldMs(syncOffsetMs, leadFrames) {
  if (syncOffsetMs === false) return 0;
  if (syncOffsetMs === 'auto') return Math.max(0, designedPaths({ leadFrames }).pictureToSoundMs);
  if (typeof syncOffsetMs !== 'number' || !(syncOffsetMs >= 0) || !Number.isFinite(syncOffsetMs))
    throw new TypeError('syncOffsetMs must be "auto", false or a number of milliseconds from 0 up');
  return syncOffsetMs;
}

let current = null;

function exitText(code, signal) {
  return signal ? `OstrelRelay was ended by ${signal}` : `OstrelRelay exited with code ${code}`;
}

function parseLine(line) {
  try {
    const value = JSON.parse(line);
    return value !== null && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
}

// Events: 'ready' once the bridge said so; 'ack' ({ kind, accepted, packet })
// for each acknowledgement, `packet` counting the run's packets from 0;
// 'exit' ({ code, signal, error }) when the bridge has exited; 'error'
// (OstrelError) when the run fails, only while someone listens (the pending
// sends reject with the same error either way).
class Relay extends EventEmitter {
  constructor(
    file,
    {
      env,
      maxQueuedPackets = defaultMaxQueuedPackets,
      audioLead = false,
      syncOffsetMs = false,
      clock = systemClock,
    } = {},
  ) {
    super();
    this.maxQueuedPackets = maxQueuedPackets;
    this.clock = clock;
    // The audio lead kept in the bridge's ring (null: the host's writes go as they are).
    this.lead =
      audioLead === false ? null : new AudioLeadKeeper({ leadFrames: audioLead, now: () => clock.now() });
    this.videoHoldMs = videoHoldMs(syncOffsetMs, this.lead ? this.lead.leadFrames : 0);
    this.heldFrames = 0; // video frames waiting out the hold
    this.waiting = []; // sends not yet handed to the stream
    this.unacknowledged = []; // packets handed to the stream, in order: { send, block }
    this.queuedPackets = 0; // handed to the stream, not yet all in the pipe
    this.acknowledged = 0;
    this.failure = null;
    this.isReady = false;
    this.closing = false; // no new sends
    this.inputEnding = false; // the input ends once every send is written
    this.settledWaiters = [];
    // When the audio accepted so far will have left the bridge's staging
    // ring, in performance.now() milliseconds, had its output played it at
    // real-time pace from its acknowledgement on.
    this.audioPlayedBy = 0;
    this.errors = '';

    this.child = spawnTied(file, ['stream'], {
      env: { ...process.env, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    // A bridge that went away makes writes fail; its exit reports why.
    this.child.stdin.on('error', () => {});
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => (this.errors = (this.errors + chunk).slice(-4096)));
    this.ready = new Promise((resolve, reject) => {
      this.readyOutcome = { resolve, reject };
    });
    this.ready.catch(() => {}); // a host that only awaits `ended` must not see an unhandled rejection
    this.ended = new Promise((resolve) => {
      this.child.on('error', (error) => {
        this.fail(
          new OstrelError(codes.bridgeNotStarted, `Cannot start ${file}: ${error.message}`, { cause: error }),
        );
      });
      this.child.on('close', (code, signal) => {
        if (code !== 0 || !this.isReady) this.fail(this.exitFailure(code, signal));
        const error = this.failure && (code !== 0 || signal) ? this.failure.message : null;
        const ended = { code, signal, error };
        this.fail(
          new OstrelError(codes.runClosed, `The streaming run has ended (${exitText(code, signal)})`),
        );
        this.emit('exit', ended);
        resolve(ended);
      });
    });
    this.lines = readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity });
    this.lines.on('line', (line) => this.onLine(line));
  }

  // The number of packets and bytes this library holds for the pipe.
  get heldPackets() {
    return this.queuedPackets;
  }
  get heldBytes() {
    return this.child.stdin.writableLength;
  }
  // Packets written or waiting whose acknowledgement has not come yet.
  get pendingPackets() {
    return this.unacknowledged.length + this.waiting.reduce((sum, send) => sum + send.payloads.length, 0);
  }

  // Resolves with { kind: 'video', accepted }. With a hold (syncOffsetMs)
  // the frame is written that much later, so that it reaches the camera's
  // users together with the sound sent beside it.
  sendVideo(frame) {
    const payload = videoPayload(frame);
    if (payload instanceof Error) {
      return Promise.reject(new OstrelError(codes.invalidFrame, payload.message, { cause: payload }));
    }
    if (this.videoHoldMs <= 0) return this.enqueue(PacketKind.video, [payload]);
    if (this.failure) return Promise.reject(this.failure);
    if (this.closing) return Promise.reject(new OstrelError(codes.runClosed, 'The streaming run is closing'));
    this.heldFrames++;
    return new Promise((resolve, reject) => {
      this.clock.setTimeout(() => {
        this.heldFrames--;
        this.enqueue(PacketKind.video, [payload], { held: true }).then(resolve, reject);
        this.checkSettled();
      }, this.videoHoldMs);
    });
  }

  // What the audio lead keeping has done so far: silence put before blocks
  // (the ring had run dry), frames left out (more than the lead had waited),
  // and the lead it keeps; null when it is off.
  get audioLead() {
    if (!this.lead) return null;
    const { leadFrames, paddedFrames, droppedFrames } = this.lead;
    return { leadFrames, paddedFrames, droppedFrames };
  }

  // Resolves with { kind: 'audio', accepted: every block accepted, blocks:
  // [accepted of each block] }.
  sendAudio(samples) {
    const payloads = audioPayloads(samples);
    if (payloads instanceof Error) {
      return Promise.reject(new OstrelError(codes.invalidAudio, payloads.message, { cause: payloads }));
    }
    return this.enqueue(PacketKind.audio, payloads);
  }

  // Ends the input once every send has been written and waits for the
  // bridge to exit: { code, signal, error }. With `drain` (the default) it
  // first waits for every acknowledgement and until the audio accepted so
  // far has had time to play, since the bridge drops what it still holds
  // when its input ends.
  async close({ drain = true } = {}) {
    this.closing = true;
    if (drain && !this.failure) {
      await this.settled();
      const remaining = this.audioPlayedBy + drainMarginMs - this.clock.now();
      if (!this.failure && this.audioPlayedBy > 0 && remaining > 0) await sleep(remaining);
    }
    this.inputEnding = true;
    this.pump();
    return this.ended;
  }

  // Ends the bridge at once; what is pending rejects.
  kill(signal = 'SIGTERM') {
    this.child.kill(signal);
    return this.ended;
  }

  enqueue(kind, payloads, { held = false } = {}) {
    if (this.failure) return Promise.reject(this.failure);
    // A held frame was sent before the run began to close; it still goes
    // out unless the input has already ended.
    if (held ? this.inputEnding : this.closing)
      return Promise.reject(new OstrelError(codes.runClosed, 'The streaming run is closing'));
    return new Promise((resolve, reject) => {
      this.waiting.push({
        kind,
        payloads,
        written: 0,
        results: [],
        remaining: payloads.length,
        resolve,
        reject,
      });
      this.pump();
    });
  }

  pump() {
    while (
      this.isReady &&
      !this.failure &&
      this.queuedPackets < this.maxQueuedPackets &&
      this.waiting.length > 0
    ) {
      this.writePacket(this.waiting[0]);
    }
    if (this.inputEnding && this.waiting.length === 0 && !this.child.stdin.writableEnded)
      this.child.stdin.end();
  }

  // Writes the next packet of `send`, the oldest waiting send.
  writePacket(send) {
    const block = send.written++;
    if (send.written === send.payloads.length) this.waiting.shift();
    let payload = send.payloads[block];
    if (send.kind === PacketKind.audio && this.lead) payload = this.keepLead(payload);
    this.unacknowledged.push({ send, block, frames: payload.length / audioBytesPerFrame });
    this.queuedPackets += 1;
    const stdin = this.child.stdin;
    stdin.write(encodeHeader(send.kind, payload.length));
    stdin.write(payload, () => {
      this.queuedPackets -= 1;
      this.pump();
    });
  }

  // The block as the lead keeping wants it written: after silence when the
  // ring has run dry, without its first frames when too much waits.
  keepLead(payload) {
    const frames = payload.length / audioBytesPerFrame;
    const { silenceFrames, dropFrames } = this.lead.planWrite(frames);
    if (dropFrames > 0) payload = payload.subarray(dropFrames * audioBytesPerFrame);
    if (silenceFrames > 0) {
      const silence = Buffer.alloc(silenceFrames * audioBytesPerFrame);
      if (silenceFrames + frames - dropFrames <= maxAudioFrames) payload = Buffer.concat([silence, payload]);
      else this.writeSilence(silence);
    }
    this.lead.written(payload.length / audioBytesPerFrame);
    return payload;
  }

  // A packet of the library's own silence, acknowledged like any other but
  // seen by no send and no 'ack' listener.
  writeSilence(silence) {
    const send = { kind: PacketKind.audio, own: true, resolve() {}, reject() {} };
    const frames = silence.length / audioBytesPerFrame;
    this.lead.written(frames);
    this.unacknowledged.push({ send, block: 0, frames });
    this.queuedPackets += 1;
    this.child.stdin.write(encodeHeader(PacketKind.audio, silence.length));
    this.child.stdin.write(silence, () => {
      this.queuedPackets -= 1;
      this.pump();
    });
  }

  onLine(line) {
    const report = parseLine(line);
    if (!this.isReady) {
      this.onFirstLine(report, line);
      return;
    }
    if (report && typeof report.error === 'string') {
      this.fail(new OstrelError(codes.bridgeError, report.error, { bridgeMessage: report.error }));
      return;
    }
    const packet = this.unacknowledged[0];
    const kind = packet && (packet.send.kind === PacketKind.video ? 'video' : 'audio');
    if (!report || !packet || report.ack !== packet.send.kind || typeof report.accepted !== 'boolean') {
      this.fail(new OstrelError(codes.bridgeProtocol, `Unexpected line from OstrelRelay: ${line}`, { line }));
      this.child.kill('SIGTERM');
      return;
    }
    this.unacknowledged.shift();
    this.acknowledge(packet, kind, report.accepted);
  }

  acknowledge({ send, block, frames }, kind, accepted) {
    if (kind === 'audio') {
      if (this.lead) this.lead.acknowledged(frames, accepted);
      if (accepted)
        this.audioPlayedBy =
          Math.max(this.audioPlayedBy, this.clock.now()) + (frames * 1000) / audioSampleRate;
    }
    if (send.own) {
      this.checkSettled();
      return;
    }
    const number = this.acknowledged++;
    send.results[block] = accepted;
    this.emit('ack', { kind, accepted, packet: number });
    // A send settles with its last packet's line, so that sends of every
    // kind settle in the order of their packets.
    if (--send.remaining === 0) {
      send.resolve(
        kind === 'video'
          ? { kind, accepted }
          : { kind, accepted: send.results.every(Boolean), blocks: send.results },
      );
    }
    this.checkSettled();
  }

  onFirstLine(report, line) {
    if (report && report.state === 'ready' && Object.keys(report).length === 1) {
      this.isReady = true;
      this.readyOutcome.resolve();
      this.emit('ready');
      this.pump();
      return;
    }
    const bridgeMessage = report && typeof report.error === 'string' ? report.error : null;
    this.fail(
      bridgeMessage
        ? new OstrelError(codes.bridgeError, bridgeMessage, { bridgeMessage })
        : new OstrelError(codes.bridgeProtocol, `Unexpected line from OstrelRelay: ${line}`, { line }),
    );
    this.child.stdin.end();
    if (!bridgeMessage) this.child.kill('SIGTERM');
  }

  exitFailure(code, signal) {
    const before = this.isReady ? '' : ' before it was ready';
    const errors = this.errors.trim();
    return new OstrelError(
      codes.bridgeExited,
      `${exitText(code, signal)}${before}${errors ? `: ${errors}` : ''}`,
      {
        exitCode: code,
        signal,
      },
    );
  }

  // Resolves once nothing sent waits for its acknowledgement (or the run failed).
  settled() {
    return new Promise((resolve) => {
      this.settledWaiters.push(resolve);
      this.checkSettled();
    });
  }

  checkSettled() {
    if (!this.failure && (this.unacknowledged.length > 0 || this.waiting.length > 0 || this.heldFrames > 0))
      return;
    for (const resolve of this.settledWaiters.splice(0)) resolve();
  }

  fail(error) {
    if (this.failure) return;
    this.failure = error;
    if (!this.isReady) this.readyOutcome.reject(error);
    const sends = new Set([...this.unacknowledged.map((packet) => packet.send), ...this.waiting]);
    for (const send of sends) send.reject(error);
    this.unacknowledged = [];
    this.waiting = [];
    this.checkSettled();
    if (error.code !== codes.runClosed && this.listenerCount('error') > 0) this.emit('error', error);
  }
}

// Starts `OstrelRelay stream` and returns its Relay at once: sends made
// before the bridge is ready wait for it; `relay.ready` settles when it is
// (or rejects, as every send then does, when it could not start). One run
// at a time: a new one may start once the last has ended.
function createRelay({ relayPath, env, maxQueuedPackets, audioLead, syncOffsetMs, clock } = {}) {
  if (current && !current.done) {
    throw new OstrelError(
      codes.runActive,
      'A streaming run is already active: close it before starting another',
    );
  }
  const file = locateRelay(relayPath);
  try {
    fs.accessSync(file, fs.constants.X_OK);
  } catch (error) {
    throw new OstrelError(codes.bridgeNotStarted, `Cannot start ${file}: ${error.message}`, { cause: error });
  }
  warnOutsideMachine({ ...process.env, ...env });
  const run = { done: false };
  current = run;
  let relay;
  try {
    relay = new Relay(file, { env, maxQueuedPackets, audioLead, syncOffsetMs, clock });
  } catch (error) {
    run.done = true; // an option refused: no run was started
    throw error;
  }
  relay.ended.then(() => (run.done = true));
  return relay;
}

// Resolves with the Relay once the bridge said it is ready; rejects with an
// OstrelError (the bridge's own text for ERR_OSTREL_BRIDGE_ERROR) once a
// bridge that could not start has ended, so that a new run may start at once.
async function startRelay(options) {
  const relay = createRelay(options);
  try {
    await relay.ready;
  } catch (error) {
    await relay.ended;
    throw error;
  }
  return relay;
}

module.exports = { startRelay, createRelay, Relay, defaultMaxQueuedPackets };
