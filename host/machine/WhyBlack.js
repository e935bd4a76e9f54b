'use strict';
// Why the viewer saw only black, or no camera at all: the platform's own
// answer, read from the machine's system log by the control command
// (`OstrelPlatformControl camera why-black`), so that there is one
// explanation whoever asks. Asked before the machine goes down: its log goes
// with its folder.
const { execFileSync } = require('node:child_process');

const device = 'Ostrel Camera';

// The control command's answer ({reasons: [{reason, text, pid}], fedBy})
// when the viewer saw no frame of the host; null when it saw some.
function whyBlack(machine, frames) {
  if (frames.distinct > 0) return null;
  try {
    const answer = execFileSync(
      machine.built.control,
      ['--root', machine.root, 'camera', 'why-black', '--device', device, '--json'],
      {
        encoding: 'utf8',
        timeout: 10000,
        stdio: ['ignore', 'pipe', 'pipe'],
      },
    );
    return JSON.parse(answer);
  } catch (error) {
    return { reasons: [], fedBy: '', error: (error.stderr || error.message || String(error)).trim() };
  }
}

// The lines the summary shows for that answer.
function whyBlackLines(answer) {
  const lines = [`Why the viewer saw only black or no "${device}" (from the machine's system log):`];
  if (answer.error) lines.push(`  the platform could not say: ${answer.error}`);
  else if (answer.reasons.length === 0) lines.push(`  the log gives no reason: ${answer.fedBy}`);
  answer.reasons.forEach((reason, index) => lines.push(`  ${index + 1}. ${reason.text}`));
  return lines;
}

module.exports = { whyBlack, whyBlackLines };
