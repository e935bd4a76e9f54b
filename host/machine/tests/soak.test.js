'use strict';
// The soak run on the binaries of OSTREL_BUILD_DIR, for a few seconds: too
// short for its verdicts to mean much (they are tested on fixtures), but
// every figure must have been measured from the machine's own output, and
// nothing may be left behind.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { processesOnRoot } = require('../Machine.js');
const { openReport } = require('../ReportBrowser.js');
const { startCommand, machineBuild } = require('./support/commandRun.js');

const soak = path.join(__dirname, '..', 'soak.js');
const { build, skip } = machineBuild();

test('a short soak measures every figure from the machine and leaves nothing behind', { skip }, async (t) => {
  const started = startCommand(t, soak, build, ['--seconds', '6']);
  const { code, text: output, errors } = await started.finished();
  const text = output + errors;
  for (const line of text.split('\n')) t.diagnostic(line);

  // The verdicts of six seconds are not judged here, only that there are verdicts.
  assert.ok(code === 0 || code === 1, text);
  const row = (figure) =>
    new RegExp(`^  ${figure}\\s{2,}(.*?)\\s{2,}(.*?)\\s{2,}(pass|FAIL)$`, 'm').exec(text);
  assert.match(row('picture-to-sound drift')?.[1] ?? '', /^first [+-][0-9.]+ ms, last [+-][0-9.]+ ms/, text);
  for (const name of ['service', 'audio server', 'extension', 'bridge', 'host', 'viewer', 'recorder'])
    assert.match(row(`memory: ${name}`)?.[1] ?? '', /^[0-9.]+ MB -> [0-9.]+ MB/, `${name}\n${text}`);
  assert.match(row('host frames seen by viewer')?.[1] ?? '', /^\d+ of [1-9]\d* \(/, text);
  assert.match(
    row('audio cycles missed')?.[1] ?? '',
    /^recorder gaps \d+; server: bridge \d+ missed \d+ overrun, recorder \d+ missed \d+ overrun, \d+ skipped$/,
    text,
  );
  if (code === 1) assert.match(text, /^FAILED:$/m);
  // The table is also in summary.json, row for row as printed.
  const summary = JSON.parse(fs.readFileSync(path.join(started.output, 'summary.json'), 'utf8'));
  for (const { figure, measured, verdict } of summary.rows) {
    const printed = row(figure.replace(/[()]/g, '\\$&'));
    assert.deepStrictEqual([printed?.[1], printed?.[3]], [String(measured), verdict], figure);
  }

  // The report draws each process's memory, a point per sample.
  const { problems, facts } = await openReport(path.join(started.output, 'report.html'));
  assert.deepStrictEqual(problems, []);
  const samples = {};
  for (const line of fs
    .readFileSync(path.join(started.output, 'memory.jsonl'), 'utf8')
    .split('\n')
    .filter(Boolean)) {
    const { process: name } = JSON.parse(line);
    samples[name] = (samples[name] ?? 0) + 1;
  }
  assert.strictEqual(Object.keys(samples).length, 7, JSON.stringify(samples));
  assert.deepStrictEqual(facts.charts.memory, samples);

  const root = /^machine root:\s+(\S+)$/m.exec(text)?.[1];
  assert.ok(root, text);
  assert.deepStrictEqual(processesOnRoot(root), []);
  assert.strictEqual(fs.existsSync(path.dirname(root)), false);
  assert.doesNotMatch(text, /left running after the machine went down/);
});

test("the chaos run's options are checked before anything starts", () => {
  const { spawnSync } = require('node:child_process');
  for (const [args, status, said] of [
    [['--chaos', '--seed', '7', '--faults', 'bridge,reader-stopped'], 0, /^$/],
    [['--seed', '7'], 2, /--seed and --faults are for a chaos run \(--chaos\)/],
    [['--faults', 'bridge'], 2, /--seed and --faults are for a chaos run/],
    [['--chaos', '--seed=-1'], 2, /--seed must be a whole number from 0 to 4294967295/],
    [['--chaos', '--seed', 'x'], 2, /--seed must be a whole number/],
    [
      ['--chaos', '--faults', 'bridge,disk'],
      2,
      /--faults: unknown fault "disk"; the faults are bridge, extension/,
    ],
  ]) {
    const ran = spawnSync(process.execPath, [soak, '--check-options', ...args], { encoding: 'utf8' });
    assert.strictEqual(ran.status, status, `${args.join(' ')}: ${ran.stderr}`);
    assert.match(ran.stderr, said, args.join(' '));
  }
});
