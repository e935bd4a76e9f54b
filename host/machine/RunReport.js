'use strict';
// The run report: report.html in a run's output folder, written by the main
// command and the soak, for a person to look at rather than read. One file
// that needs nothing but the snapshots beside it: no network, no script, the
// charts drawn here as inline SVG (a few line charts need no library).
//
// What it shows: the summary table (each figure beside its designed range or
// goal and its verdict) and the functional checks; the snapshots, those
// with a picture first, each with its frame number and latency; latency per
// second of the program (p50, p99) with the start-up marked; the
// recording's level per 100 ms with its markers, gaps and jumps; the audio
// delay and picture-to-sound per second, from stamps and markers and from
// the flash and the beep; for the soak each process's resident memory; and
// why the camera stayed black, when it did.
const fs = require('node:fs');
const path = require('node:path');
const { percentile, readJsonLines } = require('./RunFigures.js');
const { whyBlackLines } = require('./WhyBlack.js');

const framesPerSecond = 30;
const sampleRate = require('../lib/programShape.json').microphone.sampleRate;

const escape = (text) =>
  String(text ?? '').replace(
    /[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c],
  );

const median = (values) =>
  percentile(
    [...values].sort((a, b) => a - b),
    50,
  );

// Values by whole second of the program, [second, values] for seconds 0..n-1.
function bySecond(entries, seconds) {
  const buckets = Array.from({ length: seconds }, () => []);
  for (const { second, value } of entries) if (second >= 0 && second < seconds) buckets[second].push(value);
  return buckets;
}

// ---- the charts ----------------------------------------------------------

// About `count` round steps between `low` and `high`.
function ticks(low, high, count = 5) {
  const span = high - low || 1;
  const raw = span / count;
  const magnitude = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * magnitude).find((candidate) => candidate >= raw);
  const values = [];
  for (let value = Math.ceil(low / step) * step; value <= high + step * 1e-9; value += step)
    values.push(Number(value.toFixed(10)));
  return values;
}

const colours = ['#1f77b4', '#e6550d', '#2ca02c', '#9467bd', '#8c564b', '#d62728', '#17becf', '#7f7f7f'];

// A line chart as inline SVG. `series`: [{ name, points: [[x, y]], dots }];
// `marks`: vertical lines [{ x, colour, label }]; `bands`: shaded stretches
// [{ from, to, label }]; `ticksBelow`: short ticks on the x axis [{ x, colour }].
function lineChart({ id, title, xLabel, yLabel, series, marks = [], bands = [], ticksBelow = [], xDomain }) {
  const width = 960;
  const height = 300;
  const left = 64;
  const right = 16;
  const top = 16;
  const bottom = 44;
  const xs = series.flatMap((s) => s.points.map(([x]) => x));
  const ys = series.flatMap((s) => s.points.map(([, y]) => y));
  const [x0, x1] = xDomain ?? [Math.min(0, ...xs), Math.max(1, ...xs)];
  let y0 = Math.min(0, ...ys);
  let y1 = ys.length > 0 ? Math.max(...ys) : 1;
  if (y1 <= y0) y1 = y0 + 1;
  y1 += (y1 - y0) * 0.05;
  if (y0 < 0) y0 -= (y1 - y0) * 0.05;
  const px = (x) => left + ((x - x0) / (x1 - x0 || 1)) * (width - left - right);
  const py = (y) => top + (1 - (y - y0) / (y1 - y0 || 1)) * (height - top - bottom);
  const f = (value) => value.toFixed(1);
  const parts = [];
  for (const band of bands) {
    parts.push(
      `<rect x="${f(px(band.from))}" y="${top}" width="${f(px(band.to) - px(band.from))}" height="${height - top - bottom}" fill="#f2e6c9"/>`,
      `<text x="${f(px(band.from) + 4)}" y="${top + 14}" class="band">${escape(band.label)}</text>`,
    );
  }
  for (const y of ticks(y0, y1)) {
    parts.push(
      `<line x1="${left}" x2="${width - right}" y1="${f(py(y))}" y2="${f(py(y))}" class="grid"/>`,
      `<text x="${left - 6}" y="${f(py(y) + 4)}" text-anchor="end">${y}</text>`,
    );
  }
  for (const x of ticks(x0, x1, 10)) {
    parts.push(
      `<line x1="${f(px(x))}" x2="${f(px(x))}" y1="${height - bottom}" y2="${height - bottom + 4}" class="axis"/>`,
      `<text x="${f(px(x))}" y="${height - bottom + 16}" text-anchor="middle">${x}</text>`,
    );
  }
  parts.push(
    `<line x1="${left}" x2="${width - right}" y1="${f(py(0))}" y2="${f(py(0))}" class="axis"/>`,
    `<text x="${(left + width - right) / 2}" y="${height - 6}" text-anchor="middle">${escape(xLabel)}</text>`,
    `<text x="14" y="${top + (height - top - bottom) / 2}" text-anchor="middle" transform="rotate(-90 14 ${top + (height - top - bottom) / 2})">${escape(yLabel)}</text>`,
  );
  for (const tick of ticksBelow)
    parts.push(
      `<line x1="${f(px(tick.x))}" x2="${f(px(tick.x))}" y1="${height - bottom - 6}" y2="${height - bottom}" stroke="${tick.colour}"/>`,
    );
  for (const mark of marks)
    parts.push(
      `<line x1="${f(px(mark.x))}" x2="${f(px(mark.x))}" y1="${top}" y2="${height - bottom}" stroke="${mark.colour}" stroke-width="1.5"><title>${escape(mark.label)}</title></line>`,
    );
  series.forEach((s, index) => {
    const colour = s.colour ?? colours[index % colours.length];
    const points = s.points.map(([x, y]) => `${f(px(x))},${f(py(y))}`).join(' ');
    parts.push(
      `<polyline data-series="${escape(s.name)}" points="${points}" fill="none" stroke="${colour}" stroke-width="1.8"/>`,
    );
    if (s.dots)
      for (const [x, y] of s.points)
        parts.push(`<circle cx="${f(px(x))}" cy="${f(py(y))}" r="2.5" fill="${colour}"/>`);
  });
  const legend = [
    ...series.map(
      (s, index) =>
        `<span><i style="background:${s.colour ?? colours[index % colours.length]}"></i>${escape(s.name)} (${s.points.length})</span>`,
    ),
    ...[...new Map(marks.map((mark) => [mark.kind, mark])).values()]
      .filter((mark) => mark.kind)
      .map((mark) => `<span><i style="background:${mark.colour}"></i>${escape(mark.kind)}</span>`),
    ...[...new Map(ticksBelow.map((tick) => [tick.kind, tick])).values()].map(
      (tick) => `<span><i style="background:${tick.colour}"></i>${escape(tick.kind)} (ticks)</span>`,
    ),
  ].join('');
  return `<figure class="chart" data-chart="${escape(id)}">
<figcaption>${escape(title)}</figcaption>
<svg viewBox="0 0 ${width} ${height}" width="${width}" height="${height}" role="img" aria-label="${escape(title)}">${parts.join('')}</svg>
<div class="legend">${legend}</div>
</figure>`;
}

// ---- what the charts show --------------------------------------------------

// The viewer's first deliveries of stamped frames, by the second of the
// program their frame belongs to (frame n in second (n - 1) / 30).
function latencySeries(frameLines, seconds) {
  const entries = frameLines
    .filter((frame) => frame.delivery === 'first' && frame.sequence !== null && frame.sequence !== undefined)
    .map((frame) => ({
      second: Math.floor((frame.sequence - 1) / framesPerSecond),
      value: (frame.deliveryTime - frame.hostTime) / 1e6,
    }));
  const p50 = [];
  const p99 = [];
  bySecond(entries, seconds).forEach((values, second) => {
    if (values.length === 0) return;
    const sorted = values.sort((a, b) => a - b);
    p50.push([second + 0.5, percentile(sorted, 50)]);
    p99.push([second + 0.5, percentile(sorted, 99)]);
  });
  return { p50, p99 };
}

// Marker delays, picture-to-sound per second (median marker delay less the
// median frame latency of that second) and the flash/beep offsets.
function syncSeries(frameLines, markers, flashToBeep, seconds) {
  const delays = bySecond(
    markers.map((marker) => ({
      second: Math.floor(marker.position / sampleRate),
      value: marker.delayNanoseconds / 1e6,
    })),
    seconds,
  );
  const latencies = bySecond(
    frameLines
      .filter((frame) => frame.delivery === 'first' && frame.sequence != null)
      .map((frame) => ({
        second: Math.floor((frame.sequence - 1) / framesPerSecond),
        value: (frame.deliveryTime - frame.hostTime) / 1e6,
      })),
    seconds,
  );
  const audioDelay = [];
  const offset = [];
  for (let second = 0; second < seconds; ++second) {
    const delay = median(delays[second]);
    const latency = median(latencies[second]);
    if (delay !== null) audioDelay.push([second + 0.5, delay]);
    if (delay !== null && latency !== null) offset.push([second + 0.5, delay - latency]);
  }
  // Each flash placed at the second its frame belongs to, by the frames log.
  const sequenceAt = new Map(frameLines.map((frame) => [frame.deliveryTime, frame.sequence]));
  const content = (flashToBeep?.pairs ?? []).map((pair) => {
    const sequence = sequenceAt.get(pair.flashTime);
    return [sequence != null ? (sequence - 1) / framesPerSecond : null, pair.offsetMs];
  });
  return { audioDelay, offset, content: content.filter(([x]) => x !== null) };
}

function snapshotStrip(folder, snapshots, frameLines) {
  let files = [];
  try {
    files = fs.readdirSync(snapshots).filter((name) => /^frame-\d+\.png$/.test(name));
  } catch {
    // no snapshot folder: the strip says so
  }
  const byIndex = new Map(frameLines.map((frame) => [frame.index, frame]));
  const shots = files.map((name) => {
    const index = Number(/\d+/.exec(name)[0]);
    const frame = byIndex.get(index);
    return { name, index, frame, black: frame?.black ?? false };
  });
  // Those with a picture first, each group in the order received.
  shots.sort((a, b) => Number(a.black) - Number(b.black) || a.index - b.index);
  if (shots.length === 0) return '<p>No snapshot was written.</p>';
  const relative = path.relative(folder, snapshots).split(path.sep).join('/');
  return `<div class="strip">${shots
    .map(({ name, index, frame, black }) => {
      const latency =
        frame?.hostTime != null
          ? `, latency ${((frame.deliveryTime - frame.hostTime) / 1e6).toFixed(1)} ms`
          : '';
      const what = black
        ? 'black'
        : frame?.sequence != null
          ? `frame ${frame.sequence}${latency}`
          : 'no stamp';
      return `<figure><img src="${escape(`${relative}/${name}`)}" width="256" height="144" alt="snapshot ${index}"><figcaption>received #${index}: ${escape(what)}</figcaption></figure>`;
    })
    .join('\n')}</div>`;
}

function table(header, rows) {
  const verdictClass = (text) =>
    /^(within design|pass)$/.test(text) ? 'good' : /^(outside design|FAIL)$/.test(text) ? 'bad' : '';
  return `<table><thead><tr>${header.map((cell) => `<th>${escape(cell)}</th>`).join('')}</tr></thead><tbody>${rows
    .map(
      (row) =>
        `<tr>${row.map((cell, column) => `<td${column === row.length - 1 && header.length === row.length ? ` class="${verdictClass(String(cell ?? ''))}"` : ''}>${escape(cell)}</td>`).join('')}</tr>`,
    )
    .join('')}</tbody></table>`;
}

function checksList(checks, failures) {
  const listed = new Set(checks.map(({ failure }) => failure).filter(Boolean));
  const items = [
    ...checks.map(({ check, failure }) =>
      failure
        ? `<li class="bad">✗ ${escape(check)}: ${escape(failure)}</li>`
        : `<li class="good">✓ ${escape(check)}</li>`,
    ),
    ...failures
      .filter((failure) => !listed.has(failure))
      .map((failure) => `<li class="bad">✗ ${escape(failure)}</li>`),
  ];
  return items.length === 0 ? '<p>No check was made.</p>' : `<ul class="checks">${items.join('')}</ul>`;
}

const style = `
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; max-width: 1000px; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin-top: 28px; border-bottom: 1px solid #ddd; }
table { border-collapse: collapse; font-size: 13px; } th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #eee; vertical-align: top; }
td.good, li.good, p.good { color: #1a7f37; } td.bad, li.bad, p.bad { color: #c62828; font-weight: 600; }
ul.checks { list-style: none; padding-left: 0; }
.strip { display: flex; flex-wrap: wrap; gap: 8px; }
.strip figure { margin: 0; flex: none; } .strip img { display: block; border: 1px solid #ccc; }
.strip figcaption { font-size: 12px; }
figure.chart { margin: 12px 0; } figure.chart figcaption { font-weight: 600; }
svg { max-width: 100%; height: auto; font-size: 12px; } svg text { fill: #444; } svg text.band { fill: #8a6d1f; }
svg .grid { stroke: #eee; } svg .axis { stroke: #999; }
.legend span { margin-right: 16px; font-size: 12px; } .legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; }
pre { background: #f6f6f6; padding: 8px; white-space: pre-wrap; }
`;

// Writes report.html into `run.output` and returns its path. `kind` is
// 'run' or 'soak'; `header` and `rows` the printed summary table; `failures`
// every reason the run failed; `memory` the soak's samples (name ->
// [{ second, kb }]).
function writeReport(run, { kind, header, rows, failures, memory = null }) {
  const folder = run.output;
  const frameLines = readJsonLines(run.framesLog);
  const markers = readJsonLines(run.markersLog);
  const seconds = Math.max(1, Math.round(run.hostSummary?.seconds ?? run.seconds));
  const sections = [];

  sections.push(`<h2>Summary</h2>${table(header, rows)}`);
  sections.push(`<h2>Functional checks</h2>${checksList(run.checks ?? [], failures)}`);
  if (run.whyBlack)
    sections.push(`<h2>Why is it black</h2><pre>${escape(whyBlackLines(run.whyBlack).join('\n'))}</pre>`);
  sections.push(
    `<h2>Snapshots</h2><p>Every 30th frame the viewer received, those with a picture first.</p>${snapshotStrip(folder, run.snapshots, frameLines)}`,
  );

  const latency = latencySeries(frameLines, seconds);
  sections.push(
    `<h2>Latency</h2>` +
      lineChart({
        id: 'latency',
        title: 'Latency per second of the program: from the host\u2019s write to the viewer\u2019s delivery',
        xLabel: 'program time (s)',
        yLabel: 'ms',
        xDomain: [0, seconds],
        bands: [{ from: 0, to: 1, label: 'start-up' }],
        series: [
          { name: 'p50', points: latency.p50, dots: true },
          { name: 'p99', points: latency.p99, dots: true },
        ],
      }),
  );

  const series = run.recordingSeries ?? {};
  const sliceSeconds = (series.sliceFrames ?? 4800) / sampleRate;
  const levels = (series.levels ?? []).map((level, slice) => [(slice + 0.5) * sliceSeconds, level]);
  const at = (index) => index / sampleRate;
  sections.push(
    `<h2>Recording</h2>` +
      lineChart({
        id: 'level',
        title: 'Recording level: RMS per 100 ms, with the tone\u2019s markers, gaps and jumps',
        xLabel: 'recording time (s)',
        yLabel: 'RMS (full scale 1)',
        xDomain: [0, Math.max(1, (series.frames ?? 0) / sampleRate)],
        series: [{ name: 'RMS per 100 ms', points: levels }],
        ticksBelow: markers.map((marker) => ({ x: at(marker.index), colour: '#2ca02c', kind: 'markers' })),
        marks: [
          ...(series.gaps ?? []).map((index) => ({
            x: at(index),
            colour: '#d62728',
            kind: 'gaps',
            label: `gap at ${at(index).toFixed(3)} s`,
          })),
          ...(series.jumps ?? []).map((index) => ({
            x: at(index),
            colour: '#ff7f0e',
            kind: 'jumps',
            label: `jump at ${at(index).toFixed(3)} s`,
          })),
        ],
      }) +
      `<p>${markers.length} markers, ${(series.gaps ?? []).length} gaps, ${(series.jumps ?? []).length} jumps.</p>`,
  );

  const sync = syncSeries(frameLines, markers, run.flashToBeep, seconds);
  sections.push(
    `<h2>Picture and sound</h2>` +
      lineChart({
        id: 'sync',
        title: 'Audio delay and picture-to-sound per second (sound later than picture when positive)',
        xLabel: 'program time (s)',
        yLabel: 'ms',
        xDomain: [0, seconds],
        series: [
          { name: 'audio delay (median of the markers)', points: sync.audioDelay, dots: true },
          { name: 'picture-to-sound from stamps and markers', points: sync.offset, dots: true },
          { name: 'picture-to-sound from flash and beep', points: sync.content, dots: true },
        ],
      }),
  );

  if (memory) {
    const lines = [...memory].map(([name, samples]) => ({
      name,
      points: samples.map(({ second, kb }) => [second, kb / 1024]),
    }));
    sections.push(
      `<h2>Memory</h2>` +
        lineChart({
          id: 'memory',
          title: 'Resident memory (VmRSS) of each process, once a second',
          xLabel: 'time (s)',
          yLabel: 'MB',
          xDomain: [0, seconds],
          series: lines,
        }),
    );
  }

  const title = `Ostrel ${kind === 'soak' ? 'soak' : 'run'}: ${seconds} s${run.interruptedBy ? ` (interrupted by ${run.interruptedBy})` : ''}`;
  const verdict =
    failures.length === 0
      ? '<p class="good">Every functional check passed.</p>'
      : `<p class="bad">Failed: ${failures.length} reason${failures.length === 1 ? '' : 's'}.</p>`;
  const html = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>${escape(title)}</title>
<style>${style}</style></head>
<body><h1>${escape(title)}</h1>
<p>${escape(new Date().toISOString())} · output folder ${escape(folder)}</p>${verdict}
${sections.join('\n')}
</body></html>
`;
  const file = path.join(folder, 'report.html');
  fs.writeFileSync(file, html);
  return file;
}

module.exports = { writeReport, lineChart, latencySeries, syncSeries };
