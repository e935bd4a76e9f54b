'use strict';
// @ostrel/host/testing: the example's sources, for the example host, the
// machine's runner and the tests: the moving test pattern with the
// machine's frame stamp, and the tone with its markers.
const frameStamp = require('./frameStamp.js');
const { TestPattern } = require('./testPattern.js');
const tone = require('./tone.js');

module.exports = { frameStamp, TestPattern, tone };
