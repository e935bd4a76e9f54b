#!/usr/bin/env node
'use strict';
// A run report opened in a real browser: headless Chromium (Debian's
// `chromium`), driven over its DevTools protocol on a pipe (fds 3 and 4,
// JSON messages ended by a NUL byte), so that nothing but Node.js is needed
// and every step waits on the browser's own answer or event. It loads the
// page, collects every console message, uncaught exception and failed load,
// reads what the page holds (each image and whether it loaded, the points of
// each chart's lines) and saves a screenshot of the whole page.
//
//   node host/machine/ReportBrowser.js REPORT.html [--screenshot FILE.png]
//
// prints the result as JSON.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const chromiumCandidates = ['/usr/bin/chromium', '/usr/bin/chromium-browser'];
// A browser that stops answering must not hold its caller forever.
const answerLimitMs = 60000;

function chromiumPath() {
  return (
    process.env.OSTREL_CHROMIUM ?? chromiumCandidates.find((candidate) => fs.existsSync(candidate)) ?? null
  );
}

// What the page holds, read in the page.
const pageFacts = `(() => ({
  title: document.title,
  images: [...document.images].map((image) => ({
    src: image.getAttribute('src'),
    loaded: image.complete && image.naturalWidth > 0,
    width: image.naturalWidth,
    height: image.naturalHeight,
  })),
  charts: Object.fromEntries([...document.querySelectorAll('[data-chart]')].map((chart) => [
    chart.dataset.chart,
    Object.fromEntries([...chart.querySelectorAll('polyline[data-series]')].map((line) => [
      line.dataset.series, line.points.numberOfItems,
    ])),
  ])),
  headings: [...document.querySelectorAll('h2')].map((heading) => heading.textContent),
}))()`;

class DevTools {
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    let buffered = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      for (let end; (end = buffered.indexOf(0)) >= 0;) {
        const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
        buffered = buffered.subarray(end + 1);
        this.receive(message);
      }
    });
    this.closed = new Promise((resolve) => child.once('exit', resolve));
    this.closed.then(() => {
      for (const { reject } of this.pending.values()) reject(new Error('the browser ended'));
      this.pending.clear();
    });
  }

  receive(message) {
    if (message.id !== undefined) {
      const waiting = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!waiting) return;
      if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
      else waiting.resolve(message.result);
      return;
    }
    for (const listener of this.listeners) listener(message);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
    this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    return answer;
  }

  // The first event `method` (of `sessionId`) for which `accept` holds.
  event(method, sessionId, accept = () => true) {
    return new Promise((resolve) => {
      const listener = (message) => {
        if (message.method === method && message.sessionId === sessionId && accept(message.params)) {
          this.listeners.delete(listener);
          resolve(message.params);
        }
      };
      this.listeners.add(listener);
    });
  }
}

function withinLimit(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(
      () => reject(new Error(`the browser did not ${what} within ${answerLimitMs / 1000} s`)),
      answerLimitMs,
    );
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Opens `report` and resolves with { problems, facts, screenshot }:
// problems are the console's errors and warnings, exceptions and failed
// loads, in the order they came.
async function openReport(report, { screenshot = null, width = 1100, height = 900 } = {}) {
  const browser = chromiumPath();
  if (!browser)
    throw new Error(`no Chromium found (${chromiumCandidates.join(', ')}); scripts/setup installs it`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-report-browser-'));
  const child = spawn(
    browser,
    [
      '--headless',
      '--disable-gpu',
      '--no-sandbox',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-extensions',
      '--disable-background-networking',
      '--hide-scrollbars',
      '--remote-debugging-pipe',
      `--user-data-dir=${profile}`,
      'about:blank',
    ],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] },
  );
  let browserErrors = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => (browserErrors += chunk));
  const tools = new DevTools(child);
  const spawned = new Promise((resolve, reject) => child.once('spawn', resolve).once('error', reject));
  try {
    await spawned;
    const work = (async () => {
      const { targetId } = await tools.send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await tools.send('Target.attachToTarget', { targetId, flatten: true });
      const problems = [];
      tools.listeners.add((message) => {
        if (message.sessionId !== sessionId) return;
        const { method, params } = message;
        if (method === 'Runtime.consoleAPICalled' && ['error', 'warning', 'assert'].includes(params.type))
          problems.push(
            `console ${params.type}: ${params.args.map((arg) => arg.value ?? arg.description).join(' ')}`,
          );
        if (method === 'Runtime.exceptionThrown')
          problems.push(
            `exception: ${params.exceptionDetails.exception?.description ?? params.exceptionDetails.text}`,
          );
        if (method === 'Log.entryAdded' && ['error', 'warning'].includes(params.entry.level))
          problems.push(`log ${params.entry.level}: ${params.entry.text} ${params.entry.url ?? ''}`.trim());
        if (method === 'Network.loadingFailed') problems.push(`failed to load: ${params.errorText}`);
      });
      for (const domain of ['Page', 'Runtime', 'Log', 'Network'])
        await tools.send(`${domain}.enable`, {}, sessionId);
      await tools.send(
        'Emulation.setDeviceMetricsOverride',
        { width, height, deviceScaleFactor: 1, mobile: false },
        sessionId,
      );
      const loaded = tools.event('Page.loadEventFired', sessionId);
      const navigation = await tools.send('Page.navigate', { url: pathToFileURL(report).href }, sessionId);
      if (navigation.errorText) throw new Error(`${report} did not open: ${navigation.errorText}`);
      await loaded;
      const { result, exceptionDetails } = await tools.send(
        'Runtime.evaluate',
        { expression: pageFacts, returnByValue: true },
        sessionId,
      );
      if (exceptionDetails) throw new Error(`the page could not be read: ${exceptionDetails.text}`);
      if (screenshot) {
        const { cssContentSize } = await tools.send('Page.getLayoutMetrics', {}, sessionId);
        const { data } = await tools.send(
          'Page.captureScreenshot',
          {
            format: 'png',
            captureBeyondViewport: true,
            clip: { x: 0, y: 0, width, height: Math.ceil(cssContentSize.height), scale: 1 },
          },
          sessionId,
        );
        fs.writeFileSync(screenshot, Buffer.from(data, 'base64'));
      }
      return { problems, facts: result.value, screenshot };
    })();
    const outcome = await withinLimit(work, 'show the report');
    await tools.send('Browser.close').catch(() => {});
    await withinLimit(tools.closed, 'end');
    return outcome;
  } catch (error) {
    throw new Error(
      `${error.message}${browserErrors ? `\n(the browser said: ${browserErrors.trim()})` : ''}`,
    );
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await tools.closed;
    }
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

module.exports = { openReport, chromiumPath };

if (require.main === module) {
  const [report, flag, screenshot] = process.argv.slice(2);
  if (!report || (flag !== undefined && flag !== '--screenshot')) {
    process.stderr.write('usage: node host/machine/ReportBrowser.js REPORT.html [--screenshot FILE.png]\n');
    process.exit(2);
  }
  openReport(path.resolve(report), { screenshot: screenshot ? path.resolve(screenshot) : null }).then(
    (outcome) => process.stdout.write(JSON.stringify(outcome, null, 2) + '\n'),
    (error) => {
      process.stderr.write(`ReportBrowser: ${error.message}\n`);
      process.exit(1);
    },
  );
}
