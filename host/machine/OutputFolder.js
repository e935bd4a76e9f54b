'use strict';
// The main command's output folder, made before anything runs: its mistakes
// are the user's (a path under a file, a folder that cannot be written, one
// that holds an earlier run), so each gets a sentence, never a stack trace.
// Each level is made on its own, not with a recursive mkdir, which loops on
// file systems whose answers disagree (/proc says ENOENT for the folder and
// EEXIST for its parent).
const fs = require('node:fs');
const path = require('node:path');

class OutputError extends Error {}

function kindOf(place) {
  try {
    return fs.statSync(place).isDirectory() ? 'folder' : 'file';
  } catch (error) {
    // Not there, or a file stands in the way above it: the walk up finds which.
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return null;
    throw new OutputError(`cannot look at ${place}: ${error.message}`);
  }
}

// Makes `folder` (and what is missing above it). An existing folder must be
// empty unless `force`; throws OutputError with the reason otherwise.
function prepareOutput(folder, { force = false } = {}) {
  const missing = [];
  let existing = folder;
  for (let kind = kindOf(existing); kind === null; kind = kindOf(existing)) {
    missing.unshift(existing);
    const parent = path.dirname(existing);
    if (parent === existing) break;
    existing = parent;
  }
  if (kindOf(existing) === 'file') {
    throw new OutputError(`--output ${folder}: ${existing} is a file, not a folder`);
  }
  if (missing.length === 0 && !force && fs.readdirSync(folder).length > 0) {
    throw new OutputError(
      `--output ${folder} already holds files (of an earlier run?): choose an empty or new folder, or add --force to write over them`,
    );
  }
  for (const level of missing) {
    try {
      fs.mkdirSync(level);
    } catch (error) {
      throw new OutputError(`--output ${folder}: cannot make ${level}: ${error.message}`);
    }
  }
  try {
    fs.accessSync(folder, fs.constants.W_OK);
  } catch {
    throw new OutputError(`--output ${folder}: the folder cannot be written`);
  }
}

module.exports = { prepareOutput, OutputError };
