'use strict';
// The run report of a short run of the main command, opened in headless
// Chromium: no console error, no missing image, each chart with a point per
// second of the run (the level with one per 100 ms of the recording), the
// flashes and beeps found from the content where the stamps and markers
// say they were; the browser's screenshot is kept beside the report.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startCommand, machineBuild } = require('./support/commandRun.js');
const { openReport, chromiumPath } = require('../ReportBrowser.js');
const { readFloatWav, levelSliceFrames } = require('../RecordingCheck.js');
const { readJsonLines } = require('../RunFigures.js');
const { isFlashFrame } = require('../../lib/testing/testPattern.js');
const tone = require('../../lib/testing/tone.js');

const run = path.join(__dirname, '..', 'run.js');
const { build, skip } = machineBuild();
const seconds = 3;

test(
  'the report of a short run shows in a real browser, every image and chart there',
  { skip },
  async (t) => {
    assert.ok(chromiumPath(), 'no Chromium: scripts/setup installs Debian\'s "chromium"');
    const started = startCommand(t, run, build, ['--seconds', String(seconds)]);
    const { code, text, errors } = await started.finished();
    for (const line of text.split('\n')) t.diagnostic(line);
    assert.strictEqual(code, 0, text + errors);
    const report = path.join(started.output, 'report.html');
    assert.match(text, new RegExp(`^report: +${report.replace(/[.]/g, '\\.')}$`, 'm'));
    // Nothing from elsewhere: the snapshots beside it are its only other files.
    const html = fs.readFileSync(report, 'utf8');
    assert.doesNotMatch(html, /(src|href)="(https?:|\/\/|file:)/);
    assert.doesNotMatch(html, /<script/);

    const screenshot = path.join(started.output, 'report.png');
    const { problems, facts } = await openReport(report, { screenshot });
    assert.deepStrictEqual(problems, []);
    assert.deepStrictEqual(facts.headings, [
      'Summary',
      'Functional checks',
      'Snapshots',
      'Latency',
      'Recording',
      'Picture and sound',
    ]);

    const snapshots = fs
      .readdirSync(path.join(started.output, 'snapshots'))
      .filter((name) => name.endsWith('.png'));
    assert.ok(snapshots.length > 0);
    assert.deepStrictEqual(
      facts.images.map((image) => image.src).sort(),
      snapshots.map((name) => `snapshots/${name}`).sort(),
    );
    for (const image of facts.images)
      assert.deepStrictEqual([image.src, image.loaded, image.width], [image.src, true, 1280]);
    // The pictures first: no black snapshot before one with a picture.
    const frames = readJsonLines(path.join(started.output, 'viewer-frames.jsonl'));
    const black = new Map(frames.map((frame) => [`snapshots/frame-${frame.index}.png`, frame.black]));
    const order = facts.images.map((image) => black.get(image.src));
    assert.deepStrictEqual(
      order,
      [...order].sort((a, b) => Number(a) - Number(b)),
    );

    const recorded = readFloatWav(path.join(started.output, 'recording.wav')).length / 2;
    const summary = JSON.parse(fs.readFileSync(path.join(started.output, 'summary.json'), 'utf8'));
    const pairs = summary.figures.flashToBeep.pairs.length;
    assert.deepStrictEqual(facts.charts, {
      latency: { p50: seconds, p99: seconds },
      level: { 'RMS per 100 ms': Math.ceil(recorded / levelSliceFrames) },
      sync: {
        'audio delay (median of the markers)': seconds,
        'picture-to-sound from stamps and markers': seconds,
        'picture-to-sound from flash and beep': pairs,
      },
    });

    // The flashes found in the pixels are the flash frames the stamps name,
    // the beeps found in the samples those whose markers were heard.
    const flashFrames = new Set(
      frames
        .filter((frame) => frame.sequence !== null && isFlashFrame(frame.sequence))
        .map((frame) => frame.sequence),
    );
    assert.ok(flashFrames.size > 0);
    assert.strictEqual(summary.figures.flashToBeep.flashes, flashFrames.size);
    const beepMarkers = readJsonLines(path.join(started.output, 'recorder-markers.jsonl')).filter(
      (marker) => marker.position % tone.beepEvery === tone.beepStart,
    );
    assert.strictEqual(summary.figures.flashToBeep.beeps, beepMarkers.length);
    assert.strictEqual(pairs, Math.min(flashFrames.size, beepMarkers.length));
    assert.match(
      text,
      /^ {2}picture-to-sound \(flash\/beep\) {2,}[+-][0-9.]+ ms \(median of \d+ flashes seen and beeps heard\)/m,
    );

    const png = fs.readFileSync(screenshot);
    assert.deepStrictEqual([...png.subarray(1, 4)], [...Buffer.from('PNG')]);
    assert.ok(png.readUInt32BE(20) > 1000, 'the whole page, taller than a window');
  },
);
