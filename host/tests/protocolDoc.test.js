'use strict';
// docs/protocol.md against the code: its table of numbers against
// host/lib/packet.js and the C++ constants (the program's shape as
// lib/programShape.json holds it, which ProgramShapeFileTests keeps equal to
// the shared header), its example headers against the library's encoder, its
// error messages against the bridge's sources.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const packet = require('../lib/packet.js');
const shape = require('../lib/programShape.json');

const root = path.join(__dirname, '..', '..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
const page = read('docs/protocol.md');

// The first column and the second of each data row of the first table after `heading`.
function tableAfter(heading) {
  const start = page.indexOf(`\n${heading}\n`);
  assert.notStrictEqual(start, -1, `docs/protocol.md has no "${heading}"`);
  const lines = page.slice(start).split('\n');
  const first = lines.findIndex((line) => line.startsWith('|'));
  const rows = [];
  for (const line of lines.slice(first + 2)) {
    if (!line.startsWith('|')) break;
    const cells = line
      .split('|')
      .slice(1, -1)
      .map((cell) => cell.trim());
    rows.push(cells);
  }
  return rows;
}

// `inline constexpr <type> name = <expression>;` of C++ headers as numbers
// (or the magic as text), evaluated in order, the program's shape read from
// programShape.json; `enum class` members as name.member.
function cppConstants(...files) {
  const values = {};
  for (const file of files) {
    const text = read(file).replace(/\/\/.*$/gm, '');
    for (const [, name, body] of text.matchAll(/enum class (\w+)[^{]*\{([^}]*)\}/g)) {
      for (const [, member, value] of body.matchAll(/(\w+) = (\d+)/g)) {
        values[`${name}.${member}`] = Number(value);
      }
    }
    for (const [, name, expression] of text.matchAll(
      /inline constexpr [^=;]*?(\w+)(?:\[\])? =\s+([^;]+);/g,
    )) {
      const chars = expression.match(/^\{\s*'(.)',\s*'(.)',\s*'(.)',\s*'(.)'\s*\}$/);
      const arithmetic = expression
        .replace(/programVideoFormat\.(\w+)(?:\(\))?/g, (_, field) => `(${shape.video[field]})`)
        .replace(/programMicrophone\.format\.(\w+)(?:\(\))?/g, (_, field) => `(${shape.microphone[field]})`)
        .replace(/static_cast<[^>]+>/g, '')
        .replace(/sizeof\(float\)/g, '4')
        .replace(/(\d)'(\d)/g, '$1$2')
        .replace(/\b[A-Za-z_]\w*\b/g, (word) => (word in values ? `(${values[word]})` : word));
      // Only numbers and operators are left of an arithmetic constant; strings and the rest are skipped.
      if (chars) values[name] = chars.slice(1).join('');
      else if (/^(?:0x[\dA-Fa-f]+|[\d.]+|[\s()*+\-/])+$/.test(arithmetic)) {
        values[name] = Function(`return ${arithmetic};`)();
      }
    }
  }
  return values;
}

const cpp = cppConstants('relay/src/MediaPacket.hpp');
const { video, microphone } = shape;

// Each row of the page's table: the value in packet.js, then in C++.
const numbers = {
  'header size, bytes': [packet.headerBytes, cpp.mediaPacketHeaderSize],
  magic: [packet.encodeHeader(packet.PacketKind.video, 0).toString('latin1', 0, 4), cpp.mediaPacketMagic],
  'kind of a video packet': [packet.PacketKind.video, cpp['PacketKind.video']],
  'kind of an audio packet': [packet.PacketKind.audio, cpp['PacketKind.audio']],
  'video width, pixels': [packet.videoWidth, video.width],
  'video height, pixels': [packet.videoHeight, video.height],
  'bytes per video row': [packet.videoBytesPerRow, video.bytesPerRow],
  'bytes per video frame': [packet.videoFrameBytes, video.frameBytes, cpp.videoPayloadBytes],
  'audio channels': [packet.audioChannels, microphone.channels],
  'bytes per audio frame': [packet.audioBytesPerFrame, microphone.bytesPerFrame],
  'most audio frames per packet': [
    packet.maxAudioFrames,
    cpp.largestAudioPayloadBytes / microphone.bytesPerFrame,
  ],
  'audio frames per second': [packet.audioSampleRate, microphone.sampleRate],
};

test('the table of numbers states what packet.js and the C++ constants hold', () => {
  const rows = tableAfter('## The numbers');
  assert.deepStrictEqual(rows.map(([quantity]) => quantity).sort(), Object.keys(numbers).sort());
  for (const [quantity, cell] of rows) {
    const stated = cell.startsWith('`') ? cell.replace(/`/g, '') : Number(cell.replace(/,/g, ''));
    for (const [side, value] of numbers[quantity].entries()) {
      const where = side === 0 ? 'packet.js' : 'the C++';
      assert.strictEqual(value, stated, `${quantity}: the page says ${cell}, ${where} ${value}`);
    }
  }
});

test('the example headers are the bytes the library writes', () => {
  const examples = [...page.matchAll(/^((?:[\da-f]{2}\s+){12})(video|audio), ([\d,]+) bytes follow$/gm)];
  assert.notStrictEqual(examples.length, 0, 'docs/protocol.md shows no example header');
  for (const [line, bytes, kind, length] of examples) {
    const header = packet.encodeHeader(packet.PacketKind[kind], Number(length.replace(/,/g, '')));
    assert.strictEqual(bytes.replace(/\s+/g, ''), header.toString('hex'), line);
  }
});

test('the error messages are the ones the bridge writes, all of them', () => {
  const sources = fs.readdirSync(path.join(root, 'relay/src')).filter((file) => file.endsWith('.cpp'));
  const code = sources.map((file) => read(`relay/src/${file}`)).join('\n');
  const written = new Set([
    ...[...code.matchAll(/runtime_error\("([^"]+)"\)/g)].map((match) => match[1]),
    ...[...code.matchAll(/\bcheck\([^;"]*"([^"]+)"\);/g)].map((match) => `${match[1]} (<status>)`),
    ...[...code.matchAll(/\{"error", "([^"]+)"\}/g)].map((match) => match[1]),
  ]);
  const stated = tableAfter('### Error lines').map(([message]) => message.replace(/`/g, ''));
  assert.deepStrictEqual([...new Set(stated)].sort(), [...written].sort());
});
