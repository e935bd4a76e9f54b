'use strict';
// Documentation that runs: the top README's quick start shows the example
// that package.test.js runs from the installed package, byte for byte.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

test("the README's quick-start block is examples/hello.mjs", () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const quickStart = readme.slice(readme.indexOf('## Quick start'), readme.indexOf('## Commands'));
  const block = /```js\n([\s\S]*?)```/.exec(quickStart);
  assert.ok(block, 'no js block in the quick start');
  assert.strictEqual(block[1], fs.readFileSync(path.join(__dirname, '..', 'examples', 'hello.mjs'), 'utf8'));
});

test('hello.cjs is hello.mjs as CommonJS, statement for statement in its body', () => {
  const body = (file) =>
    fs
      .readFileSync(path.join(__dirname, '..', 'examples', file), 'utf8')
      .split('\n')
      .filter((line) => !/^\s*(\/\/|import |const .*require\(|async function|main\(\);|}$|$)/.test(line))
      .join('')
      // The formatter wraps the deeper-indented CommonJS lines elsewhere.
      .replace(/\s+/g, '')
      .replace(/,\)/g, ')');
  assert.strictEqual(body('hello.cjs'), body('hello.mjs'));
});
