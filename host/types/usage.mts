// Every export of @ostrel/host as a host developer would use it, checked by
// `tsc --strict` (types/tsconfig.json): the declarations must accept all of it.
import ostrel, {
  activation,
  activate,
  deactivate,
  CameraActivation,
  cameraExtensionIdentifier,
  startRelay,
  createRelay,
  Relay,
  defaultMaxQueuedPackets,
  defaultAudioLeadFrames,
  designedPaths,
  startSupervisedRelay,
  createSupervisedRelay,
  SupervisedRelay,
  supervisionDefaults,
  status,
  waitForDevices,
  OstrelError,
  errorCodes,
  locateRelay,
  locateAddon,
  bgraFromRgba,
  interleave,
  packet,
  type Acknowledgement,
  type ApprovalRequired,
  type AudioLeadState,
  type AudioResult,
  type DeviceStatus,
  type OstrelErrorCode,
  type PathDelays,
  type RelayEnd,
  type RestartReason,
  type Restarted,
  type Restarting,
  type SupervisedAcknowledgement,
  type SupervisionClock,
  type SupervisionOptions,
  type VideoResult,
} from '@ostrel/host';
import testing, { TestPattern, tone, frameStamp } from '@ostrel/host/testing';

activation.on('approval-required', ({ operation, identifier }: ApprovalRequired) => {
  const asked: string = `${operation} ${identifier}`;
  void asked;
});
const own = new CameraActivation({ addonPath: '/path/OstrelCameraActivation.node' });
own.once('approval-required', (event) => void event.identifier);

async function host(): Promise<void> {
  const activated: 'activated' | 'restart-required' = await activate({ addonPath: locateAddon() });
  const removed: 'deactivated' | 'restart-required' = await deactivate();
  const present: DeviceStatus = await status({ relayPath: locateRelay(), env: { EXTRA: '1' } });
  const waited = await waitForDevices({ want: { camera: true }, timeoutMs: 5000, intervalMs: 50 });
  void [
    activated,
    removed,
    present.camera,
    waited.microphone,
    cameraExtensionIdentifier,
    defaultMaxQueuedPackets,
  ];

  const relay: Relay = await startRelay({ maxQueuedPackets: 3, audioLead: 1024, syncOffsetMs: 'auto' });
  const held: number = relay.videoHoldMs;
  const lead: AudioLeadState | null = relay.audioLead;
  const paths: PathDelays = designedPaths({ leadFrames: defaultAudioLeadFrames });
  void [held, lead?.paddedFrames, lead?.droppedFrames, paths.pictureToSoundMs, paths.audio.loopbackMs];
  void [startRelay({ audioLead: false, syncOffsetMs: false }), startRelay({ syncOffsetMs: 25 })];
  relay.on('ready', () => {});
  relay.on('ack', (ack: Acknowledgement) => void [ack.kind, ack.accepted, ack.packet]);
  relay.on('exit', (end: RelayEnd) => void [end.code, end.signal, end.error]);
  relay.on('error', (error: OstrelError) => void error.code);
  const pid: number | undefined = relay.pid;

  const rgba = new Uint8ClampedArray(packet.videoFrameBytes);
  const frame = Buffer.alloc(packet.videoFrameBytes);
  const video: VideoResult = await relay.sendVideo(bgraFromRgba(rgba, frame));
  const left = new Float32Array(1600);
  const stereo = new Float32Array(3200);
  const audio: AudioResult = await relay.sendAudio(interleave(left, left, stereo));
  const blocks: boolean[] = audio.blocks;
  void [pid, video.accepted, blocks, relay.heldPackets, relay.heldBytes, relay.pendingPackets, relay.failure];
  const end: RelayEnd = await relay.close({ drain: false });
  void end;

  const early = createRelay({ relayPath: '/path/OstrelRelay', env: {} });
  await early.ready;
  await early.kill('SIGTERM');
  await early.ended;

  // Supervised: the same sends, and runs that restart by themselves.
  const options: SupervisionOptions = { initialDelayMs: 50, maxDelayMs: 2000, maxRestarts: 4 };
  const supervised: SupervisedRelay = await startSupervisedRelay({
    relayPath: locateRelay(),
    supervise: options,
  });
  supervised.on('ready', () => {});
  supervised.on(
    'ack',
    (ack: SupervisedAcknowledgement) => void [ack.kind, ack.accepted, ack.packet, ack.run],
  );
  supervised.on('restarting', ({ reason, attempt, delayMs, error }: Restarting) => {
    const why: RestartReason = reason;
    void [why, attempt, delayMs, error?.code];
  });
  supervised.on('restarted', ({ attempt, pid }: Restarted) => void [attempt, pid]);
  supervised.on('status', (devices: DeviceStatus) => void devices.camera);
  supervised.on('gaveUp', (error: OstrelError) => void [error.code, error.restarts, error.reason]);
  supervised.on('exit', (end: RelayEnd) => void end.code);
  supervised.on('error', (error: OstrelError) => void error.code);
  const kept: VideoResult = await supervised.sendVideo(frame);
  const sounded: AudioResult = await supervised.sendAudio(stereo);
  const current: Relay | null = supervised.relay;
  void [kept.accepted, sounded.blocks, current?.pid, supervised.pid, supervised.restarts, supervised.failure];
  void [supervised.heldPackets, supervised.heldBytes, supervised.pendingPackets];
  await supervised.close({ drain: true });
  await supervised.ended;

  let time = 0;
  const clock: SupervisionClock = {
    now: () => time,
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as NodeJS.Timeout),
  };
  time += supervisionDefaults.refusalMs + supervisionDefaults.probeIntervalMs;
  const plain = createSupervisedRelay({ supervise: false, clock, maxQueuedPackets: 2 });
  await plain.ready;
  await plain.kill('SIGTERM');
  const tuned = createSupervisedRelay({
    supervise: { refusalMs: 500, refusalCount: 5, probeIntervalMs: 250 },
  });
  await tuned.close();

  const header: Buffer = packet.encodeHeader(packet.PacketKind.video, packet.videoFrameBytes);
  void [header, ostrel.packet.maxAudioFrames, ostrel.startRelay, ostrel.startSupervisedRelay];
  void [ostrel.createSupervisedRelay, ostrel.SupervisedRelay, ostrel.supervisionDefaults.maxRestarts];
}

host().catch((error: unknown) => {
  if (error instanceof OstrelError) {
    const code: OstrelErrorCode = error.code;
    if (code === errorCodes.notFound) void error.searched?.join(', ');
    if (code === errorCodes.bridgeError) void error.bridgeMessage;
    if (code === errorCodes.activationFailed) void [error.activationCode, error.description, error.operation];
    if (code === errorCodes.bridgeExited) void [error.exitCode, error.signal];
    if (code === errorCodes.supervisionGaveUp) void [error.restarts, error.reason, error.cause];
  }
});

const pattern = new TestPattern();
const drawn = Buffer.alloc(packet.videoFrameBytes);
pattern.draw(drawn, 1);
const stamp = frameStamp.decodeFrameStamp(drawn);
const sequence: bigint | undefined = stamp?.sequence;
const block: Float32Array = tone.toneBlock(0, 1600, frameStamp.hostTimeNow());
void [sequence, block, testing.tone.markerEvery];
