'use strict';
// A stand-in for OstrelRelay that speaks its protocol, for tests of the host
// library. The behaviour comes from the environment:
//   FAKE_BRIDGE_MODE      echo (default), slow, stall, error, refuse, linger, garbage
//   FAKE_BRIDGE_ACCEPT    a pattern of t and f, cycled, for the acks' "accepted";
//                         a pattern ending in * repeats its last letter instead
//   FAKE_BRIDGE_ACCEPT_VIDEO, FAKE_BRIDGE_ACCEPT_AUDIO
//                         the same for one kind, counted over that kind's packets
//   FAKE_BRIDGE_LOG       a file that gets one JSON line per packet read
//   FAKE_BRIDGE_ERROR_AFTER  (error) packets acknowledged before the error line
//   FAKE_BRIDGE_SOCKET    (linger) a Unix socket to connect to and hold
//   FAKE_BRIDGE_BATCH     acknowledgements written together, this many in one write
//   FAKE_BRIDGE_SILENT_AFTER  packets acknowledged; those read after them get no line
//   FAKE_BRIDGE_RUNS      a file that counts the `stream` runs started: with it,
//                         each setting above may list one value per run, split
//                         by |, the last one holding for every run after it
//   FAKE_BRIDGE_STATUS_FILE  `status` answers with this file's line
// The log also gets a line when the input ends and one per `status`; every
// line carries `at`, this process's monotonic clock in milliseconds.
// Packets are checked as the bridge checks them; a bad one ends the run with
// the bridge's error line and exit code 1.
const fs = require('node:fs');
const net = require('node:net');

const runsFile = process.env.FAKE_BRIDGE_RUNS;
let run = 0;
if (runsFile && process.argv[2] === 'stream') {
  run = fs.existsSync(runsFile) ? fs.readFileSync(runsFile, 'utf8').length : 0;
  fs.appendFileSync(runsFile, '.');
}
// This run's value of a setting.
const setting = (name, otherwise) => {
  const value = process.env[name];
  if (value === undefined) return otherwise;
  const values = runsFile ? value.split('|') : [value];
  return values[Math.min(run, values.length - 1)];
};
const mode = setting('FAKE_BRIDGE_MODE', 'echo');
const acceptPattern = setting('FAKE_BRIDGE_ACCEPT', 't');
const kindPatterns = {
  1: setting('FAKE_BRIDGE_ACCEPT_VIDEO', null),
  2: setting('FAKE_BRIDGE_ACCEPT_AUDIO', null),
};
const logFile = process.env.FAKE_BRIDGE_LOG;
const say = (value) => fs.writeSync(1, JSON.stringify(value) + '\n');
const batch = Number(setting('FAKE_BRIDGE_BATCH', 1));
const silentAfter = Number(setting('FAKE_BRIDGE_SILENT_AFTER', Infinity));
// Whether the `index`th packet of a pattern is accepted.
const accepts = (pattern, index) => {
  const letters = pattern.endsWith('*') ? pattern.slice(0, -1) : pattern;
  const at = pattern.endsWith('*') ? Math.min(index, letters.length - 1) : index % letters.length;
  return letters[at] === 't';
};
let heldAcks = [];
const acknowledge = (value) => {
  heldAcks.push(JSON.stringify(value) + '\n');
  if (heldAcks.length < batch) return;
  fs.writeSync(1, heldAcks.join(''));
  heldAcks = [];
};
const log = (line) => {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify({ ...line, at: performance.now() }) + '\n');
};

if (process.argv[2] === 'status') {
  log({ status: true });
  if (process.env.FAKE_BRIDGE_STATUS_FILE) {
    fs.writeSync(1, fs.readFileSync(process.env.FAKE_BRIDGE_STATUS_FILE, 'utf8'));
    process.exit(0);
  }
  if (mode === 'garbage') {
    fs.writeSync(1, 'no status here\n');
    process.exit(0);
  }
  say({ camera: true, microphone: false });
  process.exit(0);
}
if (process.argv[2] !== 'stream') {
  say({ error: 'Unknown device command' });
  process.exit(1);
}
if (mode === 'refuse') {
  say({ error: 'Install and enable both Ostrel devices before starting' });
  process.exit(1);
}

if (mode === 'linger') {
  // Outlives its input and its readers: only a signal ends it. Ready only
  // once it holds the test's connection, so a host that ends at once cannot
  // take it down before the test can see it go.
  process.on('SIGPIPE', () => {});
  process.stdin.on('error', () => {});
  process.stdout.on('error', () => {});
  net
    .connect(process.env.FAKE_BRIDGE_SOCKET, () => say({ state: 'ready' }))
    .on('error', () => process.exit(3));
  process.stdin.resume();
} else if (mode === 'stall') {
  say({ state: 'ready' });
  // Reads nothing, ever, and stays.
  setInterval(() => {}, 1 << 30);
} else {
  say({ state: 'ready' });
  intake();
}

function intake() {
  let chunks = [];
  let buffered = 0;
  let packets = 0;
  const kindCounts = { 1: 0, 2: 0 };
  const take = (count) => {
    const all = Buffer.concat(chunks, buffered);
    chunks = [all.subarray(count)];
    buffered -= count;
    return all.subarray(0, count);
  };
  const fail = (text) => {
    say({ error: text });
    process.exit(1);
  };
  let header = null;
  const consume = () => {
    for (;;) {
      if (!header) {
        if (buffered < 12) return;
        const bytes = take(12);
        const kind = bytes.readUInt32LE(4);
        const length = bytes.readUInt32LE(8);
        const valid =
          bytes.toString('latin1', 0, 4) === 'OST1' &&
          ((kind === 1 && length === 3686400) ||
            (kind === 2 && length >= 8 && length <= 32768 && length % 8 === 0));
        if (!valid) fail('Invalid media packet');
        header = { kind, length };
      }
      if (buffered < header.length) return;
      const payload = take(header.length);
      log({ kind: header.kind, length: header.length, first: payload.subarray(0, 16).toString('hex') });
      if (mode === 'error' && packets === Number(setting('FAKE_BRIDGE_ERROR_AFTER', 0))) {
        fail('Camera feed failed (-50)');
      }
      if (packets >= silentAfter) {
        ++packets;
        header = null;
        continue;
      }
      if (mode === 'garbage') fs.writeSync(1, 'not an acknowledgement\n');
      const ofKind = kindPatterns[header.kind];
      acknowledge({
        ack: header.kind,
        accepted: ofKind ? accepts(ofKind, kindCounts[header.kind]) : accepts(acceptPattern, packets),
      });
      ++kindCounts[header.kind];
      ++packets;
      header = null;
    }
  };
  process.stdin.on('data', (chunk) => {
    chunks.push(chunk);
    buffered += chunk.length;
    consume();
    if (mode === 'slow') {
      // A reader slower than the writer, so the pipe stays full.
      process.stdin.pause();
      setTimeout(() => process.stdin.resume(), 1);
    }
  });
  process.stdin.on('end', () => {
    if (header) fail('Incomplete media packet');
    log({ end: true });
    process.exit(0);
  });
}
