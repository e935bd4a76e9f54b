// Types of @ostrel/host. Hand-written beside the plain JavaScript of lib/;
// types/usage.ts exercises every export under `tsc --strict`.
/// <reference types="node" />
import { EventEmitter } from 'node:events';
import { ChildProcess } from 'node:child_process';

/** The stable codes of every error the library raises or passes on. */
export type OstrelErrorCode =
  | 'ERR_OSTREL_NOT_FOUND'
  | 'ERR_OSTREL_ADDON'
  | 'ERR_OSTREL_APPROVAL_PENDING'
  | 'ERR_OSTREL_ACTIVATION_FAILED'
  | 'ERR_OSTREL_ACTIVATION_UNEXPECTED'
  | 'ERR_OSTREL_BRIDGE_NOT_STARTED'
  | 'ERR_OSTREL_BRIDGE_ERROR'
  | 'ERR_OSTREL_BRIDGE_EXITED'
  | 'ERR_OSTREL_BRIDGE_PROTOCOL'
  | 'ERR_OSTREL_RUN_ACTIVE'
  | 'ERR_OSTREL_RUN_CLOSED'
  | 'ERR_OSTREL_INVALID_FRAME'
  | 'ERR_OSTREL_INVALID_AUDIO'
  | 'ERR_OSTREL_STATUS_FAILED'
  | 'ERR_OSTREL_SUPERVISION_GAVE_UP';

export declare const errorCodes: {
  readonly notFound: 'ERR_OSTREL_NOT_FOUND';
  readonly addon: 'ERR_OSTREL_ADDON';
  readonly approvalPending: 'ERR_OSTREL_APPROVAL_PENDING';
  readonly activationFailed: 'ERR_OSTREL_ACTIVATION_FAILED';
  readonly activationUnexpected: 'ERR_OSTREL_ACTIVATION_UNEXPECTED';
  readonly bridgeNotStarted: 'ERR_OSTREL_BRIDGE_NOT_STARTED';
  readonly bridgeError: 'ERR_OSTREL_BRIDGE_ERROR';
  readonly bridgeExited: 'ERR_OSTREL_BRIDGE_EXITED';
  readonly bridgeProtocol: 'ERR_OSTREL_BRIDGE_PROTOCOL';
  readonly runActive: 'ERR_OSTREL_RUN_ACTIVE';
  readonly runClosed: 'ERR_OSTREL_RUN_CLOSED';
  readonly invalidFrame: 'ERR_OSTREL_INVALID_FRAME';
  readonly invalidAudio: 'ERR_OSTREL_INVALID_AUDIO';
  readonly statusFailed: 'ERR_OSTREL_STATUS_FAILED';
  readonly supervisionGaveUp: 'ERR_OSTREL_SUPERVISION_GAVE_UP';
};

export declare class OstrelError extends Error {
  constructor(code: OstrelErrorCode, message: string, details?: Record<string, unknown>);
  readonly name: 'OstrelError';
  readonly code: OstrelErrorCode;
  /** ERR_OSTREL_NOT_FOUND: every place looked, in order. */
  readonly searched?: string[];
  /** ERR_OSTREL_BRIDGE_ERROR: the bridge's own text. */
  readonly bridgeMessage?: string;
  /** ERR_OSTREL_BRIDGE_EXITED: how the bridge ended. */
  readonly exitCode?: number | null;
  readonly signal?: NodeJS.Signals | null;
  /** ERR_OSTREL_BRIDGE_PROTOCOL: the line that matched no packet. */
  readonly line?: string;
  /** The activation errors: which request. */
  readonly operation?: 'activate' | 'deactivate';
  /** ERR_OSTREL_ACTIVATION_FAILED: the system's description and, where it gives one, its error code. */
  readonly description?: string;
  readonly activationCode?: number | null;
  /** ERR_OSTREL_SUPERVISION_GAVE_UP: the restarts made in a row, and why the last run ended. */
  readonly restarts?: number;
  readonly reason?: RestartReason;
}

// ---- Activation -----------------------------------------------------------

export interface AddonOptions {
  /** The built OstrelCameraActivation.node; otherwise the resolver finds it. */
  addonPath?: string;
}

export interface ApprovalRequired {
  operation: 'activate' | 'deactivate';
  /** The system extension the user is asked to allow. */
  identifier: string;
}

export type ActivateOutcome = 'activated' | 'restart-required';
export type DeactivateOutcome = 'deactivated' | 'restart-required';

export declare class CameraActivation extends EventEmitter {
  constructor(options?: AddonOptions);
  activate(options?: AddonOptions): Promise<ActivateOutcome>;
  deactivate(options?: AddonOptions): Promise<DeactivateOutcome>;
  on(event: 'approval-required', listener: (event: ApprovalRequired) => void): this;
  once(event: 'approval-required', listener: (event: ApprovalRequired) => void): this;
  off(event: 'approval-required', listener: (event: ApprovalRequired) => void): this;
}

/** The process's activation emitter, whose events `activate` and `deactivate` raise. */
export declare const activation: CameraActivation;
export declare function activate(options?: AddonOptions): Promise<ActivateOutcome>;
export declare function deactivate(options?: AddonOptions): Promise<DeactivateOutcome>;
export declare const cameraExtensionIdentifier: 'com.ostrel.camera';

// ---- Streaming ------------------------------------------------------------

export interface RelayOptions {
  /** The OstrelRelay program; otherwise the resolver finds it. */
  relayPath?: string;
  /** Added to this process's environment for the bridge. */
  env?: NodeJS.ProcessEnv;
  /** Packets handed to the pipe and not yet in it (default 2). */
  maxQueuedPackets?: number;
  /**
   * Frames of audio kept waiting in the bridge's ring before each block lands
   * (0 to 4,096; `defaultAudioLeadFrames`, 1,024 = 21.3 ms, is a good choice),
   * or false (the default) to write the host's blocks as they are.
   */
  audioLead?: number | false;
  /**
   * How long video frames are held before they are written, so that they
   * arrive with the sound sent beside them: 'auto' holds them by the
   * designed audio path less the video path (`designedPaths`), a number by
   * that many milliseconds, false (the default, or 0) not at all.
   */
  syncOffsetMs?: 'auto' | number | false;
  /** The clock of the lead keeping and the video hold (default `performance.now()` and the global timers). */
  clock?: SupervisionClock;
}

/** What the audio lead keeping has done in a run. */
export interface AudioLeadState {
  /** The lead it keeps, in frames. */
  leadFrames: number;
  /** Silence written before blocks that found the ring (nearly) dry. */
  paddedFrames: number;
  /** Frames left out of blocks while more than the lead waited. */
  droppedFrames: number;
}

export interface PathDelays {
  /** Designed delay from the host's write of a frame to its delivery at an application, ms. */
  videoMs: number;
  /** The same for the first frame of a block of audio, to an application recording the microphone. */
  audioMs: number;
  /** `audioMs - videoMs`: positive when sound arrives after its picture. */
  pictureToSoundMs: number;
  video: { waitForTickMs: number; takenToSentMs: number; hopsMs: number };
  audio: {
    leadMs: number;
    exchangeMs: number;
    outputBufferMs: number;
    loopbackMs: number;
    inputBufferMs: number;
    wakeUpsMs: number;
  };
}
/** The two paths' designed delays with `leadFrames` of audio lead, part by part. */
export declare function designedPaths(options: { leadFrames: number }): PathDelays;
export declare const defaultAudioLeadFrames: number;

export interface VideoResult {
  kind: 'video';
  /** False when the camera's queue was full and the frame was dropped. */
  accepted: boolean;
}

export interface AudioResult {
  kind: 'audio';
  /** True when every block was accepted. */
  accepted: boolean;
  /** Each packet's acknowledgement (a send is cut into blocks of at most 4,096 frames). */
  blocks: boolean[];
}

export interface Acknowledgement {
  kind: 'video' | 'audio';
  accepted: boolean;
  /** The run's packets counted from 0. */
  packet: number;
}

export interface RelayEnd {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Why the run failed, or null. */
  error: string | null;
}

export interface CloseOptions {
  /** Wait until the audio accepted so far has had time to play (default true). */
  drain?: boolean;
}

export declare class Relay extends EventEmitter {
  private constructor();
  /** The bridge's process id. */
  readonly pid: number | undefined;
  readonly child: ChildProcess;
  /** Settles once the bridge is ready, or rejects when it could not start. */
  readonly ready: Promise<void>;
  /** Settles when the bridge has exited. */
  readonly ended: Promise<RelayEnd>;
  /** The error that ended the run, or null. */
  readonly failure: OstrelError | null;
  readonly heldPackets: number;
  readonly heldBytes: number;
  readonly pendingPackets: number;
  /** How long each video frame is held before it is written, ms. */
  readonly videoHoldMs: number;
  /** The audio lead keeping so far, or null when it is off. */
  readonly audioLead: AudioLeadState | null;
  /** One program frame: `packet.videoFrameBytes` of BGRA, rows top to bottom; unchanged until settled. */
  sendVideo(frame: Uint8Array | Uint8ClampedArray): Promise<VideoResult>;
  /** Interleaved stereo at `packet.audioSampleRate`, an even and nonzero number of samples; unchanged until settled. */
  sendAudio(samples: Float32Array): Promise<AudioResult>;
  close(options?: CloseOptions): Promise<RelayEnd>;
  kill(signal?: NodeJS.Signals): Promise<RelayEnd>;

  on(event: 'ready', listener: () => void): this;
  on(event: 'ack', listener: (ack: Acknowledgement) => void): this;
  on(event: 'exit', listener: (end: RelayEnd) => void): this;
  on(event: 'error', listener: (error: OstrelError) => void): this;
  once(event: 'ready', listener: () => void): this;
  once(event: 'ack', listener: (ack: Acknowledgement) => void): this;
  once(event: 'exit', listener: (end: RelayEnd) => void): this;
  once(event: 'error', listener: (error: OstrelError) => void): this;
  off(event: 'ready', listener: () => void): this;
  off(event: 'ack', listener: (ack: Acknowledgement) => void): this;
  off(event: 'exit', listener: (end: RelayEnd) => void): this;
  off(event: 'error', listener: (error: OstrelError) => void): this;
}

/** Starts the bridge and resolves with its Relay once it is ready. */
export declare function startRelay(options?: RelayOptions): Promise<Relay>;
/** Starts the bridge and returns its Relay at once; sends wait until it is ready. */
export declare function createRelay(options?: RelayOptions): Relay;
export declare const defaultMaxQueuedPackets: number;

// ---- Supervised streaming -------------------------------------------------

/** Why a supervised run was ended and another started. */
export type RestartReason = 'bridge-exited' | 'camera-restarted' | 'microphone-lost';

export interface SupervisionOptions {
  /** The second restart in a row waits this long (default 100); the first none. */
  initialDelayMs?: number;
  /** The delay doubles up to this (default 5000). */
  maxDelayMs?: number;
  /** Restarts in a row without the program carried again before giving up (default 8). */
  maxRestarts?: number;
  /** Every acknowledgement of a kind false this long on the clock (default 1000)... */
  refusalMs?: number;
  /** ...and at least this many of them (default 3): that kind is lost. */
  refusalCount?: number;
  /** Camera status probes while video is refused, at most one per this long (default 1000). */
  probeIntervalMs?: number;
}

/** The supervisor's time source, in milliseconds; the library's default is performance.now and the global timers. */
export interface SupervisionClock {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface SupervisedRelayOptions extends RelayOptions {
  /** true (the default) with the defaults, options of your own, or false for one run without restarts. */
  supervise?: boolean | SupervisionOptions;
  clock?: SupervisionClock;
}

export interface SupervisedAcknowledgement extends Acknowledgement {
  /** The supervised handle's runs counted from 0. */
  run: number;
}

export interface Restarting {
  reason: RestartReason;
  /** The restarts in a row, this one included, since a run last carried the program. */
  attempt: number;
  /** When the next run starts. */
  delayMs: number;
  /** For 'bridge-exited': how the run ended. */
  error: OstrelError | null;
}

export interface Restarted {
  attempt: number;
  /** The new bridge's process id. */
  pid: number | undefined;
}

export declare class SupervisedRelay extends EventEmitter {
  private constructor();
  /** The live run's bridge, or null between runs. */
  readonly relay: Relay | null;
  /** The live run's bridge's process id. */
  readonly pid: number | undefined;
  /** Settles once the first run is ready, or rejects when it could not start. */
  readonly ready: Promise<void>;
  /** Settles when the last run has ended and no other follows. */
  readonly ended: Promise<RelayEnd>;
  /** The error that ended supervision (gave up; or, unsupervised, the run's), or null. */
  readonly failure: OstrelError | null;
  /** Restarts made so far. */
  readonly restarts: number;
  readonly heldPackets: number;
  readonly heldBytes: number;
  readonly pendingPackets: number;
  /** As Relay's; between runs resolves at once with accepted false. */
  sendVideo(frame: Uint8Array | Uint8ClampedArray): Promise<VideoResult>;
  /** As Relay's; between runs resolves at once with accepted false for each block. */
  sendAudio(samples: Float32Array): Promise<AudioResult>;
  close(options?: CloseOptions): Promise<RelayEnd>;
  kill(signal?: NodeJS.Signals): Promise<RelayEnd>;

  on(event: 'ready', listener: () => void): this;
  on(event: 'ack', listener: (ack: SupervisedAcknowledgement) => void): this;
  on(event: 'restarting', listener: (event: Restarting) => void): this;
  on(event: 'restarted', listener: (event: Restarted) => void): this;
  on(event: 'status', listener: (status: DeviceStatus) => void): this;
  on(event: 'gaveUp', listener: (error: OstrelError) => void): this;
  on(event: 'exit', listener: (end: RelayEnd) => void): this;
  on(event: 'error', listener: (error: OstrelError) => void): this;
  once(event: 'ready', listener: () => void): this;
  once(event: 'ack', listener: (ack: SupervisedAcknowledgement) => void): this;
  once(event: 'restarting', listener: (event: Restarting) => void): this;
  once(event: 'restarted', listener: (event: Restarted) => void): this;
  once(event: 'status', listener: (status: DeviceStatus) => void): this;
  once(event: 'gaveUp', listener: (error: OstrelError) => void): this;
  once(event: 'exit', listener: (end: RelayEnd) => void): this;
  once(event: 'error', listener: (error: OstrelError) => void): this;
  off(event: 'ready', listener: () => void): this;
  off(event: 'ack', listener: (ack: SupervisedAcknowledgement) => void): this;
  off(event: 'restarting', listener: (event: Restarting) => void): this;
  off(event: 'restarted', listener: (event: Restarted) => void): this;
  off(event: 'status', listener: (status: DeviceStatus) => void): this;
  off(event: 'gaveUp', listener: (error: OstrelError) => void): this;
  off(event: 'exit', listener: (end: RelayEnd) => void): this;
  off(event: 'error', listener: (error: OstrelError) => void): this;
}

/** Starts a supervised run and resolves once its first run is ready. */
export declare function startSupervisedRelay(options?: SupervisedRelayOptions): Promise<SupervisedRelay>;
/** Starts a supervised run and returns it at once; sends wait until the first run is ready. */
export declare function createSupervisedRelay(options?: SupervisedRelayOptions): SupervisedRelay;
export declare const supervisionDefaults: Readonly<Required<SupervisionOptions>>;

// ---- Status ---------------------------------------------------------------

export interface DeviceStatus {
  camera: boolean;
  microphone: boolean;
}

export interface StatusOptions {
  relayPath?: string;
  env?: NodeJS.ProcessEnv;
}

export interface WaitForDevicesOptions extends StatusOptions {
  want?: Partial<DeviceStatus>;
  timeoutMs?: number;
  intervalMs?: number;
}

export declare function status(options?: StatusOptions): Promise<DeviceStatus>;
export declare function waitForDevices(options?: WaitForDevicesOptions): Promise<DeviceStatus>;

// ---- Finding the binaries -------------------------------------------------

export declare function locateRelay(relayPath?: string): string;
export declare function locateAddon(addonPath?: string): string;

// ---- Converters -----------------------------------------------------------

/** RGBA (a canvas's ImageData data) as BGRA; into `out` when given, without allocating. */
export declare function bgraFromRgba<Out extends Uint8Array | Uint8ClampedArray = Buffer>(
  rgba: Uint8Array | Uint8ClampedArray,
  out?: Out,
): Out;
/** Two channels as interleaved stereo; into `out` when given, without allocating. */
export declare function interleave(left: Float32Array, right: Float32Array, out?: Float32Array): Float32Array;

// ---- The packet format ----------------------------------------------------

export declare const packet: {
  readonly PacketKind: { readonly video: 1; readonly audio: 2 };
  readonly headerBytes: 12;
  // The program's shape, from lib/programShape.json.
  readonly videoWidth: number;
  readonly videoHeight: number;
  readonly videoBytesPerRow: number;
  readonly videoFrameBytes: number;
  readonly audioSampleRate: number;
  readonly audioChannels: number;
  readonly audioBytesPerFrame: number;
  readonly maxAudioFrames: 4096;
  encodeHeader(kind: 1 | 2, length: number): Buffer;
};

declare const ostrel: {
  activation: typeof activation;
  activate: typeof activate;
  deactivate: typeof deactivate;
  CameraActivation: typeof CameraActivation;
  cameraExtensionIdentifier: typeof cameraExtensionIdentifier;
  startRelay: typeof startRelay;
  createRelay: typeof createRelay;
  Relay: typeof Relay;
  defaultMaxQueuedPackets: typeof defaultMaxQueuedPackets;
  startSupervisedRelay: typeof startSupervisedRelay;
  createSupervisedRelay: typeof createSupervisedRelay;
  SupervisedRelay: typeof SupervisedRelay;
  supervisionDefaults: typeof supervisionDefaults;
  status: typeof status;
  waitForDevices: typeof waitForDevices;
  OstrelError: typeof OstrelError;
  errorCodes: typeof errorCodes;
  locateRelay: typeof locateRelay;
  locateAddon: typeof locateAddon;
  bgraFromRgba: typeof bgraFromRgba;
  interleave: typeof interleave;
  packet: typeof packet;
};
export default ostrel;
