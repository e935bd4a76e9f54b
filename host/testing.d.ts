// Types of @ostrel/host/testing: the example's test pattern, frame stamp and tone.
/// <reference types="node" />

export interface FrameStampValue {
  sequence: bigint;
  hostTime: bigint;
}

export declare const frameStamp: {
  /** Writes the machine's stamp into row 0 of a program frame (`packet.videoWidth` BGRA pixels a row). */
  encodeFrameStamp(stamp: { sequence: bigint | number; hostTime: bigint | number }, frame: Uint8Array): void;
  /** The stamp in row 0, or null when there is none or it is damaged. */
  decodeFrameStamp(frame: Uint8Array): FrameStampValue | null;
  /** The host clock in nanoseconds. */
  hostTimeNow(): bigint;
  readonly frameStampPixels: number;
};

export declare class TestPattern {
  constructor();
  /** Moving colour bars with the frame stamp of `sequence` and `hostTime` (now when absent). */
  draw(frame: Uint8Array, sequence: number | bigint, hostTime?: bigint): void;
}

export declare const tone: {
  /** Program frames [first, first + count) of the tone, interleaved stereo, markers included. */
  toneBlock(first: number, count: number, hostTime?: bigint): Float32Array;
  toneSample(position: number): number;
  markerSamples(position: number, hostTime: bigint | number): Float32Array;
  readonly markerEvery: number;
  readonly markerFrames: number;
  readonly periodFrames: number;
  /** The beep: `beepFrames` frames from `beepStart` in every `beepEvery` (one second). */
  readonly beepEvery: number;
  readonly beepStart: number;
  readonly beepFrames: number;
};

declare const testing: { frameStamp: typeof frameStamp; TestPattern: typeof TestPattern; tone: typeof tone };
export default testing;
