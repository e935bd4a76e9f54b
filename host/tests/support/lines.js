'use strict';
// The tests wait on a child's lines with the same helper the main command uses.
module.exports = { Lines: require('../../machine/Lines.js').Lines };
