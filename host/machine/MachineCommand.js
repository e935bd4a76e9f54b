'use strict';
// What the main command (run.js) and the soak run (soak.js) share around
// their machine: the options both take, the usage error and the help, the
// output folder and the built programs checked before a machine starts,
// the closing table, summary.json, the verdict and the exit status.
//
// Exit status: 0 when every check passed, 1 with the reasons, 2 for a
// user's mistake (bad options, a bad folder), 128 + the signal's number
// after SIGINT, SIGTERM or SIGHUP.
const { parseArgs } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { builtPrograms, missingPrograms } = require('./Machine.js');
const { prepareOutput, OutputError } = require('./OutputFolder.js');
const { signalNumbers, repository, say } = require('./MachineRun.js');

class UsageError extends Error {}

// The options of every machine command, with `own` beside them. `seconds`
// is the default length of the run, `checkSeconds(seconds)` the sentence
// for a length it refuses (or null), `folder` the build folder's subfolder
// that holds a run's own output folder by default.
function parseMachineOptions({ own = {}, seconds: defaultSeconds, checkSeconds, folder }) {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        seconds: { type: 'string', default: defaultSeconds },
        output: { type: 'string' },
        'build-dir': { type: 'string', default: path.join(repository, 'build', 'release') },
        'no-build': { type: 'boolean', default: false }, // the build is the script's part
        help: { type: 'boolean', default: false },
        'check-options': { type: 'boolean', default: false }, // the script, before it builds
        ...own,
      },
    }));
  } catch (error) {
    // Node's own words ("Unknown option '--x'"), without its hint about
    // positional arguments, which no machine command takes.
    throw new UsageError(error.message.replace(/\. To specify a positional argument.*$/s, ''));
  }
  const seconds = Number(values.seconds);
  const refusal = checkSeconds(seconds);
  if (refusal) throw new UsageError(refusal);
  const build = path.resolve(values['build-dir']);
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  return {
    values,
    seconds,
    build,
    output: path.resolve(values.output ?? path.join(build, folder, stamp)),
    help: values.help,
    checkOnly: values['check-options'],
  };
}

// Runs a machine command as the process's main: `command` has its `name`
// (the prefix of its messages), `usage`, `parseOptions()`, which throws
// UsageError, `force(options)`, whether the output folder may hold files,
// an optional `otherwise(options)`, which handles what needs no machine and
// resolves with an exit status (or undefined to go on), and `run(options,
// built)`, the machine's run, which resolves with the exit status.
function machineCommand(command) {
  const fail = (message) => process.stderr.write(`${command.name}: ${message}\n`);
  const main = async () => {
    let options;
    try {
      options = command.parseOptions();
    } catch (error) {
      if (!(error instanceof UsageError)) throw error;
      fail(`${error.message}\n${command.usage}`);
      return 2;
    }
    if (options.help) {
      say(command.usage);
      return 0;
    }
    const handled = await command.otherwise?.(options);
    if (handled !== undefined) return handled;
    if (options.checkOnly) return 0;
    try {
      prepareOutput(options.output, { force: command.force(options) });
    } catch (error) {
      if (!(error instanceof OutputError)) throw error;
      fail(error.message);
      return 2;
    }
    const built = builtPrograms(options.build);
    const missing = missingPrograms(built);
    if (missing.length > 0) {
      fail(`not built: ${missing.join(', ')}`);
      return 1;
    }
    return command.run(options, built);
  };
  main().then(
    (code) => process.exit(code),
    (error) => {
      fail(error.stack ?? error);
      process.exit(1);
    },
  );
}

// The heading of the closing table: `title`, and how the run was cut short.
function closingTitle(run, title) {
  return run.interruptedBy ? `${title} (interrupted by ${run.interruptedBy}):` : `${title}:`;
}

// A table of rows of cells under `header`, padded, two columns apart; a
// row's empty cells at its end leave no trailing blanks.
function formatTable(header, rows) {
  const all = [header, ...rows];
  const widths = header.map((_, column) => Math.max(...all.map((row) => String(row[column] ?? '').length)));
  const line = (row) =>
    '  ' +
    widths
      .map((width, column) => String(row[column] ?? '').padEnd(width))
      .join('  ')
      .trimEnd();
  return [line(header), line(widths.map((width) => '-'.repeat(width))), ...rows.map(line)].join('\n');
}

// summary.json in the run's output folder; a failure to write it is one of
// the run's failures.
function writeSummary(run, summary, failures) {
  try {
    fs.writeFileSync(path.join(run.output, 'summary.json'), JSON.stringify(summary, null, 2) + '\n');
  } catch (error) {
    failures.push(`the summary could not be written: ${error.message}`);
  }
}

// report.html in the run's output folder, by `write(run, contents)`
// (RunReport.js); its path, or null when it could not be written, which is
// one of the run's failures.
function writeRunReport(run, write, contents) {
  try {
    return write(run, contents);
  } catch (error) {
    contents.failures.push(`the report could not be written: ${error.message}`);
    return null;
  }
}

// The reasons of a failed run, or the line of a good one, and the status.
function exitStatus(run, failures, good) {
  if (failures.length > 0) {
    say('');
    say('FAILED:');
    for (const failure of failures) say(`  - ${failure}`);
    return 1;
  }
  if (run.interruptedBy) return 128 + signalNumbers[run.interruptedBy];
  say('');
  say(good);
  return 0;
}

module.exports = {
  UsageError,
  parseMachineOptions,
  machineCommand,
  closingTitle,
  formatTable,
  writeSummary,
  writeRunReport,
  exitStatus,
};
