'use strict';
// The hand-written declarations under `tsc --strict`: the usage file that
// exercises every export passes, and each wrong call of the other fails.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const packageDir = path.join(__dirname, '..');
const tsc = path.join(packageDir, 'node_modules', 'typescript', 'bin', 'tsc');

function check(project) {
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(packageDir, 'types', project)], {
    cwd: packageDir,
    encoding: 'utf8',
  });
  return { status: run.status, output: run.stdout + run.stderr };
}

test('the typed usage of every export passes tsc --strict', () => {
  assert.ok(fs.existsSync(tsc), 'TypeScript is not installed: run scripts/setup');
  const { status, output } = check('tsconfig.json');
  assert.strictEqual(status, 0, output);
});

test('each deliberately wrong call fails it, and nothing else does', () => {
  const source = fs.readFileSync(path.join(packageDir, 'types', 'wrong.mts'), 'utf8').split('\n');
  // The line after each comment inside the function is a wrong call.
  const wrongLines = source
    .map((line, index) => (/^ {2}\/\/ /.test(line) ? index + 2 : null))
    .filter((line) => line !== null);
  const { status, output } = check('tsconfig.wrong.json');
  assert.notStrictEqual(status, 0);
  const failed = [...output.matchAll(/wrong\.mts\((\d+),\d+\): error/g)].map((match) => Number(match[1]));
  assert.deepStrictEqual([...new Set(failed)], wrongLines, output);
});
