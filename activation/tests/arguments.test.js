'use strict';
// The exports and the argument checks of request, in this process: every
// case throws before anything is submitted.
const test = require('node:test');
const assert = require('node:assert');
const { modulePath } = require('./support/child.js');

const addon = require(modulePath);
const callback = () => {};

test('exports exactly the function request', () => {
  assert.deepStrictEqual(Object.keys(addon), ['request']);
  assert.strictEqual(typeof addon.request, 'function');
  assert.strictEqual(addon.request.name, 'request');
});

test('argument checks throw in their order, with exact classes and messages and no code', () => {
  const expectedArguments = 'Expected operation and callback';
  const invalidOperation = 'Invalid camera operation';
  const cases = [
    { name: 'no argument', args: [], message: expectedArguments },
    { name: 'one argument', args: ['activate'], message: expectedArguments },
    { name: 'three arguments', args: ['activate', callback, 1], message: expectedArguments },
    { name: 'a non-function callback', args: ['activate', 'callback'], message: expectedArguments },
    { name: 'a lone invalid operation', args: ['Activate'], message: expectedArguments },
    { name: 'a number as operation', args: [1, callback], message: invalidOperation },
    { name: 'a missing operation', args: [undefined, callback], message: invalidOperation },
    { name: 'letter case', args: ['Activate', callback], message: invalidOperation },
    { name: 'a trailing space', args: ['activate ', callback], message: invalidOperation },
    { name: 'further letters', args: ['activated', callback], message: invalidOperation },
    { name: 'deactivate with further letters', args: ['deactivated', callback], message: invalidOperation },
    { name: 'a 20-character string', args: ['activateactivateacti', callback], message: invalidOperation },
    { name: 'a NUL after the word', args: ['activate\u0000', callback], message: invalidOperation },
    { name: 'empty', args: ['', callback], message: invalidOperation },
  ];
  for (const c of cases) {
    assert.throws(
      () => addon.request(...c.args),
      (error) => {
        assert.strictEqual(error.constructor, TypeError, c.name);
        assert.strictEqual(error.message, c.message, c.name);
        assert.strictEqual('code' in error, false, c.name);
        return true;
      },
      c.name,
    );
  }
});
