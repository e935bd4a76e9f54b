'use strict';
// The package as a host developer gets it: packed with this build's bridge
// and addon in its prebuilds, installed from the tarball into a new project
// with no network, and the README's quick start run there, as an ES module
// and as CommonJS, against a machine.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Lines } = require('./support/lines.js');
const { exited } = require('./support/fakes.js');
const { Machine } = require('./support/machine.js');
const { built, missing } = require('./support/build.js');
const { processesOnRoot } = require('../machine/Machine.js');

const packScript = path.join(__dirname, '..', 'scripts', 'pack.js');

// Runs one example in `project`, approving the camera when it asks; resolves
// with its exit and every line it wrote.
async function runExample(project, example, machine) {
  // Nothing names the binaries: the package finds its own prebuilds.
  const env = machine.hostEnv();
  delete env.OSTREL_ACTIVATION_MODULE;
  delete env.OSTREL_RELAY_PATH;
  const child = spawn(process.execPath, [example], {
    cwd: project,
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const killTimer = setTimeout(() => child.kill('SIGKILL'), 60000);
  const lines = new Lines(child.stdout);
  const seen = [];
  for (let line = await lines.next(); line !== null; line = await lines.next()) {
    seen.push(line);
    if (line === 'Allow com.ostrel.camera in System Settings')
      machine.control('approve', 'com.ostrel.camera');
  }
  const ended = await exited(child);
  clearTimeout(killTimer);
  return { ended, seen };
}

test(
  'the packed package installs offline and runs the quick start as ESM and as CommonJS',
  { skip: missing('service', 'control', 'app', 'anchor', 'addon', 'relay', 'audioServer', 'audioPlugIn') },
  async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-host-package-'));
    const machine = new Machine();
    try {
      const tarball = execFileSync(
        process.execPath,
        [packScript, '--build-dir', built.build, '--out', folder],
        { encoding: 'utf8' },
      ).trim();
      const project = path.join(folder, 'project');
      fs.mkdirSync(project);
      fs.writeFileSync(
        path.join(project, 'package.json'),
        JSON.stringify({ name: 'a-host', version: '1.0.0', private: true }),
      );
      execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', tarball], {
        cwd: project,
      });
      const installed = path.join(project, 'node_modules', '@ostrel', 'host');
      assert.ok(
        fs.existsSync(
          path.join(installed, 'prebuilds', `${process.platform}-${process.arch}`, 'OstrelRelay'),
        ),
      );

      await machine.startService();
      await machine.startAudioServer();
      for (const example of ['hello.mjs', 'hello.cjs']) {
        fs.copyFileSync(path.join(installed, 'examples', example), path.join(project, example));
        const { ended, seen } = await runExample(project, example, machine);
        assert.deepStrictEqual(ended, { code: 0, signal: null }, `${example}:\n${seen.join('\n')}`);
        assert.ok(seen.includes('activated'), `${example}: ${seen}`);
        const accepted = seen.map((line) => /^(\d+) of 90 frames accepted$/.exec(line)).find(Boolean);
        assert.ok(accepted && Number(accepted[1]) > 0, `${example}: ${seen}`);
        assert.strictEqual(seen.at(-1), '{ code: 0, signal: null, error: null }', example);
      }
    } finally {
      await machine.stop();
      assert.deepStrictEqual(processesOnRoot(machine.root), []);
      fs.rmSync(folder, { recursive: true, force: true });
    }
  },
);
