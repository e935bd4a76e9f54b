'use strict';
// Where the bridge and the addon are, in this order:
//   1. the explicit option (relayPath, addonPath);
//   2. the environment override (OSTREL_RELAY_PATH, OSTREL_ACTIVATION_MODULE);
//   3. this package's prebuilds/<platform>-<arch>/ (inside Electron's
//      app.asar, its app.asar.unpacked twin: nothing inside an archive can
//      be spawned or loaded);
//   4. inside Electron, process.resourcesPath itself (extra resources) and
//      the package's prebuilds under resources/app.asar.unpacked;
//   5. inside a macOS app bundle, the main bundle's Contents/MacOS/OstrelRelay
//      and Contents/Resources/OstrelCameraActivation.node.
// An explicit option or override that names no file is an error at once,
// never a reason to look elsewhere. Nothing found: an OstrelError that says
// where it looked.
const fs = require('node:fs');
const path = require('node:path');
const { OstrelError, codes } = require('./errors.js');
const { simulatedMainBundle } = require('./simulatedPlatform.js');

const binaries = Object.freeze({
  relay: { file: 'OstrelRelay', option: 'relayPath', variable: 'OSTREL_RELAY_PATH', inBundle: ['MacOS'] },
  addon: {
    file: 'OstrelCameraActivation.node',
    option: 'addonPath',
    variable: 'OSTREL_ACTIVATION_MODULE',
    inBundle: ['Resources'],
  },
});

const packageDir = path.resolve(__dirname, '..');
const packageName = '@ostrel/host';

function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The process as the resolver sees it; tests pass their own.
function currentProcess() {
  return {
    env: process.env,
    platform: process.platform,
    arch: process.arch,
    packageDir,
    electron: Boolean(process.versions.electron),
    resourcesPath: process.resourcesPath,
    execPath: process.execPath,
    exists: isFile,
  };
}

function unpacked(folder) {
  return folder.replace(/([\\/])app\.asar(?=[\\/]|$)/, '$1app.asar.unpacked');
}

function mainBundleOf(host) {
  const named = simulatedMainBundle(host.env);
  if (named) return named;
  const match = /^(.*\.app)\/Contents\/MacOS\/[^/]+$/.exec(host.execPath ?? '');
  return match ? match[1] : null;
}

// The places to look for `which` ('relay' or 'addon'), after the explicit ones.
function places(which, host) {
  const { file, inBundle } = binaries[which];
  const prebuilds = path.join('prebuilds', `${host.platform}-${host.arch}`, file);
  const found = [path.join(unpacked(host.packageDir), prebuilds)];
  if (host.electron && host.resourcesPath) {
    found.push(path.join(host.resourcesPath, file));
    found.push(path.join(host.resourcesPath, 'app.asar.unpacked', 'node_modules', packageName, prebuilds));
  }
  const bundle = mainBundleOf(host);
  if (bundle) found.push(path.join(bundle, 'Contents', ...inBundle, file));
  return [...new Set(found)];
}

function locate(which, explicit, host = currentProcess()) {
  const { file, option, variable } = binaries[which];
  const named = explicit
    ? { place: explicit, by: option }
    : host.env[variable]
      ? { place: host.env[variable], by: variable }
      : null;
  if (named) {
    const place = path.resolve(named.place);
    if (host.exists(place)) return place;
    throw new OstrelError(codes.notFound, `${file} is not at ${place} (named by ${named.by})`, {
      searched: [place],
    });
  }
  const searched = places(which, host);
  const place = searched.find((candidate) => host.exists(candidate));
  if (place) return place;
  throw new OstrelError(
    codes.notFound,
    `${file} was not found. Name it with ${option} or ${variable}; looked in:\n  ${searched.join('\n  ')}`,
    { searched },
  );
}

module.exports = {
  locateRelay: (relayPath, host) => locate('relay', relayPath, host),
  locateAddon: (addonPath, host) => locate('addon', addonPath, host),
  currentProcess,
};
