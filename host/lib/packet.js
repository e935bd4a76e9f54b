'use strict';
// The bridge's media packets: a 12-byte header ("OST1", kind and payload
// length, both unsigned 32-bit little-endian) followed by the payload.
// The program's shape comes from the values the bridge is built with
// (programShape.json, kept equal to them by the build's tests).
const os = require('node:os');

const { video, microphone } = require('./programShape.json');

const videoWidth = video.width;
const videoHeight = video.height;
const videoBytesPerRow = video.bytesPerRow;
const videoFrameBytes = video.frameBytes;
const audioSampleRate = microphone.sampleRate;
const audioChannels = microphone.channels;
const audioBytesPerFrame = microphone.bytesPerFrame;
const videoFormatText = `${videoWidth} x ${videoHeight} ${video.pixelFormat}`;
// The most frames one audio packet may carry.
const maxAudioFrames = 4096;

const PacketKind = Object.freeze({ video: 1, audio: 2 });
const headerBytes = 12;
const magic = Buffer.from('OST1', 'ascii');

function encodeHeader(kind, length) {
  const header = Buffer.alloc(headerBytes);
  magic.copy(header, 0);
  header.writeUInt32LE(kind, 4);
  header.writeUInt32LE(length, 8);
  return header;
}

// The frame's bytes as a Buffer over the caller's memory, or an Error
// saying why the bridge would refuse it.
function videoPayload(frame) {
  if (!(frame instanceof Uint8Array) && !(frame instanceof Uint8ClampedArray)) {
    return new TypeError(`sendVideo expects a Buffer or Uint8Array of ${videoFormatText} pixels`);
  }
  if (frame.byteLength !== videoFrameBytes) {
    return new RangeError(
      `A video frame must be exactly ${videoFrameBytes} bytes (${videoFormatText}), not ${frame.byteLength}`,
    );
  }
  return Buffer.from(frame.buffer, frame.byteOffset, frame.byteLength);
}

// Interleaved stereo samples as payloads of at most maxAudioFrames frames
// each (views over the caller's memory on a little-endian machine), or an
// Error saying why they cannot be sent.
function audioPayloads(samples) {
  if (!(samples instanceof Float32Array)) {
    return new TypeError('sendAudio expects a Float32Array of interleaved stereo samples');
  }
  if (samples.length === 0) return new RangeError('sendAudio needs at least one stereo frame');
  if (samples.length % audioChannels !== 0) {
    return new RangeError(`Interleaved stereo needs an even number of samples, not ${samples.length}`);
  }
  const payloads = [];
  const frames = samples.length / audioChannels;
  for (let first = 0; first < frames; first += maxAudioFrames) {
    const count = Math.min(maxAudioFrames, frames - first);
    payloads.push(
      littleEndianBytes(samples.subarray(first * audioChannels, (first + count) * audioChannels)),
    );
  }
  return payloads;
}

const littleEndian = os.endianness() === 'LE';

function littleEndianBytes(samples) {
  if (littleEndian) return Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const bytes = Buffer.alloc(samples.byteLength);
  for (let i = 0; i < samples.length; ++i) bytes.writeFloatLE(samples[i], i * 4);
  return bytes;
}

module.exports = {
  PacketKind,
  headerBytes,
  videoWidth,
  videoHeight,
  videoBytesPerRow,
  videoFrameBytes,
  audioSampleRate,
  audioChannels,
  audioBytesPerFrame,
  maxAudioFrames,
  encodeHeader,
  videoPayload,
  audioPayloads,
};
