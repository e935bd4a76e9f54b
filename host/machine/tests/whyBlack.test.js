'use strict';
// The main command when the camera shows only black: the summary gives the
// platform's reason. Here the host's bridge is a copy edited after signing,
// so the camera refuses it at its sink and the viewer sees black throughout.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { builtPrograms, processesOnRoot } = require('../Machine.js');
const { openReport } = require('../ReportBrowser.js');
const { startCommand, machineBuild } = require('./support/commandRun.js');

const run = path.join(__dirname, '..', 'run.js');
const { build, skip } = machineBuild();

// A build folder like `build` whose application carries an edited bridge:
// the same programs otherwise (linked), the application copied.
function buildWithEditedBridge(folder) {
  for (const part of ['bin', 'lib', 'HAL', 'Signing'])
    fs.symlinkSync(path.join(build, part), path.join(folder, part));
  fs.cpSync(path.join(build, 'Ostrel.app'), path.join(folder, 'Ostrel.app'), { recursive: true });
  const relay = builtPrograms(folder).relay;
  const bytes = fs.readFileSync(relay);
  const text = bytes.indexOf('Ostrel camera input is unavailable');
  assert.ok(text > 0);
  bytes[text] = '0'.charCodeAt(0); // a message the run never shows: the copy still runs
  fs.writeFileSync(relay, bytes);
}

test('a bridge the camera refuses: the summary says why the viewer saw only black', { skip }, async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-why-black-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const edited = path.join(folder, 'build');
  fs.mkdirSync(edited);
  buildWithEditedBridge(edited);
  const started = startCommand(t, run, edited, ['--seconds', '2']);
  const { code, text: output, errors } = await started.finished();
  const text = output + errors;
  for (const line of text.split('\n')) t.diagnostic(line);
  assert.strictEqual(code, 1, text);
  assert.match(text, /FAILED:\n.*Start camera input \(560492391\)/);
  assert.match(
    text,
    /^Why the viewer saw only black or no "Ostrel Camera" \(from the machine's system log\):\n {2}1\. pid \d+ \(unsigned\) was refused at the sink stream of "Ostrel Camera" \("Ostrel Program Input"\) at [0-9:.]+ before any code-signing call/m,
  );
  // The report says so too, and shows in a browser without a missing picture.
  const { problems, facts } = await openReport(path.join(started.output, 'report.html'));
  assert.deepStrictEqual(problems, []);
  assert.ok(facts.headings.includes('Why is it black'), facts.headings.join(', '));
  assert.ok(facts.images.every((image) => image.loaded));
  assert.match(
    fs.readFileSync(path.join(started.output, 'report.html'), 'utf8'),
    /before any code-signing call/,
  );
  const root = /^machine root:\s+(\S+)$/m.exec(text)?.[1];
  assert.ok(root, text);
  assert.deepStrictEqual(processesOnRoot(root), []);
});
