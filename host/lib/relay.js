'use strict';
// One streaming run of `OstrelRelay stream`: packets written to its input in
// order, one acknowledgement line per packet read back in the same order.
const readline = require('node:readline');
const fs = require('node:fs');
const path = require('node:path');
const { spawnTied } = require('./children.js');
const { PacketKind, encodeHeader, videoPayload, audioPayloads } = require('./packet.js');

// Packets handed to the pipe's stream whose bytes have not all reached the
// pipe yet. Two keep the bridge busy (one being read, the next one waiting)
// while the memory held stays at two packets whatever the host sends.
const defaultMaxQueuedPackets = 2;

let current = null;

function resolveRelayPath(relayPath) {
  const file =
    relayPath ??
    process.env.OSTREL_RELAY_PATH ??
    (process.env.OSTREL_PLATFORM_MAIN_BUNDLE &&
      path.join(process.env.OSTREL_PLATFORM_MAIN_BUNDLE, 'Contents', 'MacOS', 'OstrelRelay'));
  if (!file) {
    throw new Error('Name OstrelRelay with relayPath, OSTREL_RELAY_PATH or OSTREL_PLATFORM_MAIN_BUNDLE');
  }
  return file;
}

function exitText(code, signal) {
  return signal ? `OstrelRelay was ended by ${signal}` : `OstrelRelay exited with code ${code}`;
}

class Relay {
  constructor(child, lines, { maxQueuedPackets = defaultMaxQueuedPackets } = {}) {
    this.child = child;
    this.pid = child.pid;
    this.maxQueuedPackets = maxQueuedPackets;
    this.waiting = []; // sends not yet handed to the stream
    this.unacknowledged = []; // handed to the stream, in order
    this.queuedPackets = 0; // handed to the stream, not yet all in the pipe
    this.failure = null;
    this.bridgeError = null;
    this.closing = false;
    this.ended = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        const error = this.bridgeError ?? (code === 0 ? null : new Error(exitText(code, signal)));
        this.fail(error ?? new Error(`The streaming run has ended (${exitText(code, signal)})`));
        resolve({ code, signal, error: error?.message ?? null });
      });
    });
    // A bridge that went away makes writes fail; its exit reports why.
    child.stdin.on('error', () => {});
    lines.on('line', (line) => this.onLine(line));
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
    return this.unacknowledged.length + this.waiting.length;
  }

  // Resolves with { kind: 'video', accepted }.
  sendVideo(frame) {
    const payload = videoPayload(frame);
    if (payload instanceof Error) return Promise.reject(payload);
    return this.enqueue(PacketKind.video, payload).then((accepted) => ({ kind: 'video', accepted }));
  }

  // Resolves with { kind: 'audio', accepted: every block accepted, blocks:
  // [accepted of each block] }.
  sendAudio(samples) {
    const payloads = audioPayloads(samples);
    if (payloads instanceof Error) return Promise.reject(payloads);
    return Promise.all(payloads.map((payload) => this.enqueue(PacketKind.audio, payload))).then((blocks) => ({
      kind: 'audio',
      accepted: blocks.every(Boolean),
      blocks,
    }));
  }

  // Ends the input once every send has been written and waits for the
  // bridge to exit: { code, signal, error }.
  close() {
    this.closing = true;
    this.pump();
    return this.ended;
  }

  // Ends the bridge at once; what is pending rejects.
  kill(signal = 'SIGTERM') {
    this.child.kill(signal);
    return this.ended;
  }

  enqueue(kind, payload) {
    if (this.failure) return Promise.reject(this.failure);
    if (this.closing) return Promise.reject(new Error('The streaming run is closing'));
    return new Promise((resolve, reject) => {
      this.waiting.push({ kind, payload, resolve, reject });
      this.pump();
    });
  }

  pump() {
    while (!this.failure && this.queuedPackets < this.maxQueuedPackets && this.waiting.length > 0) {
      const send = this.waiting.shift();
      this.unacknowledged.push(send);
      this.queuedPackets += 1;
      const stdin = this.child.stdin;
      stdin.write(encodeHeader(send.kind, send.payload.length));
      stdin.write(send.payload, () => {
        this.queuedPackets -= 1;
        this.pump();
      });
    }
    if (this.closing && this.waiting.length === 0 && !this.child.stdin.writableEnded) this.child.stdin.end();
  }

  onLine(line) {
    let report;
    try {
      report = JSON.parse(line);
    } catch {
      report = null;
    }
    if (report && typeof report.error === 'string') {
      this.bridgeError = new Error(report.error);
      this.fail(this.bridgeError);
      return;
    }
    const send = this.unacknowledged[0];
    if (!report || !send || report.ack !== send.kind || typeof report.accepted !== 'boolean') {
      this.bridgeError = new Error(`Unexpected line from OstrelRelay: ${line}`);
      this.fail(this.bridgeError);
      this.child.kill('SIGTERM');
      return;
    }
    this.unacknowledged.shift();
    send.resolve(report.accepted);
  }

  fail(error) {
    if (this.failure) return;
    this.failure = error;
    for (const send of [...this.unacknowledged, ...this.waiting]) send.reject(error);
    this.unacknowledged = [];
    this.waiting = [];
  }
}

// Starts `OstrelRelay stream` and resolves with its Relay once the bridge
// said it is ready; rejects with the bridge's error text when it could not
// start. One run at a time: a new one may start once the last has ended.
function startRelay({ relayPath, env, maxQueuedPackets } = {}) {
  if (current && !current.done) {
    return Promise.reject(new Error('A streaming run is already active: close it before starting another'));
  }
  let file;
  try {
    file = resolveRelayPath(relayPath);
  } catch (error) {
    return Promise.reject(error);
  }
  try {
    fs.accessSync(file, fs.constants.X_OK);
  } catch (error) {
    return Promise.reject(new Error(`Cannot start ${file}: ${error.message}`));
  }
  const run = { done: false };
  current = run;
  return new Promise((resolve, reject) => {
    const child = spawnTied(file, ['stream'], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let errors = '';
    let refusal = null;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (errors = (errors + chunk).slice(-4096)));
    child.on('close', () => (run.done = true));
    child.on('error', (error) => {
      run.done = true;
      reject(new Error(`Cannot start ${file}: ${error.message}`));
    });
    const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
    // A bridge that did not get ready has ended (or is ended) by the time
    // the promise rejects, so a new run may start at once.
    const beforeReady = (code, signal) =>
      reject(refusal ?? new Error(`${exitText(code, signal)} before it was ready${errors ? `: ${errors.trim()}` : ''}`));
    child.on('close', beforeReady);
    lines.once('line', (line) => {
      let report = null;
      try {
        report = JSON.parse(line);
      } catch {
        // reported below
      }
      if (report && report.state === 'ready' && Object.keys(report).length === 1) {
        child.off('close', beforeReady);
        resolve(new Relay(child, lines, { maxQueuedPackets }));
        return;
      }
      refusal = new Error(
        report && typeof report.error === 'string' ? report.error : `Unexpected line from OstrelRelay: ${line}`
      );
      child.stdin.on('error', () => {});
      child.stdin.end();
      if (!report || typeof report.error !== 'string') child.kill('SIGTERM');
    });
  });
}

module.exports = { startRelay, Relay, resolveRelayPath, defaultMaxQueuedPackets };
