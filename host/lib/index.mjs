// The ES module face of @ostrel/host: the same objects as the CommonJS one.
import ostrel from './index.js';

export const {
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
} = ostrel;
export default ostrel;
