#!/usr/bin/env node
'use strict';
// Packs @ostrel/host with the built bridge and addon of a build folder in
// prebuilds/<platform>-<arch>/, as `npm pack` would from a checkout that held
// them: the package's files are staged in a folder of their own, so that the
// checkout never holds binaries of one build.
//
//   node host/scripts/pack.js --build-dir DIR [--out DIR]
//
// Prints the tarball's path. On Linux the binaries are the simulated
// platform's and need the build folder's stand-in libraries beside them.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { values } = parseArgs({ options: { 'build-dir': { type: 'string' }, out: { type: 'string' } } });
if (!values['build-dir']) {
  process.stderr.write('usage: pack.js --build-dir DIR [--out DIR]\n');
  process.exit(2);
}
const build = path.resolve(values['build-dir']);
const out = path.resolve(values.out ?? build);
const packageDir = path.join(__dirname, '..');
const binaries = {
  OstrelRelay: path.join(build, 'Ostrel.app', 'Contents', 'MacOS', 'OstrelRelay'),
  'OstrelCameraActivation.node': path.join(build, 'lib', 'OstrelCameraActivation.node'),
};
for (const file of Object.values(binaries)) {
  if (!fs.existsSync(file)) {
    process.stderr.write(`pack.js: ${file} is not built\n`);
    process.exit(1);
  }
}

const stage = path.join(out, 'host-package');
fs.rmSync(stage, { recursive: true, force: true });
const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
for (const entry of [
  ...manifest.files.filter((entry) => !entry.startsWith('prebuilds')),
  'package.json',
  'README.md',
]) {
  fs.cpSync(path.join(packageDir, entry), path.join(stage, entry), { recursive: true });
}
const prebuilds = path.join(stage, 'prebuilds', `${process.platform}-${process.arch}`);
fs.mkdirSync(prebuilds, { recursive: true });
// Copied byte for byte: the bridge's signature travels in the file.
for (const [name, file] of Object.entries(binaries)) fs.copyFileSync(file, path.join(prebuilds, name));
fs.chmodSync(path.join(prebuilds, 'OstrelRelay'), 0o755);

const packed = JSON.parse(
  execFileSync('npm', ['pack', '--json', '--pack-destination', out], { cwd: stage, encoding: 'utf8' }),
);
process.stdout.write(path.join(out, packed[0].filename) + '\n');
