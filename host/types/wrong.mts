// Calls that the declarations must refuse: `tsc --strict` on this file
// (types/tsconfig.wrong.json) has to fail, once for each line marked below.
import {
  activate,
  startRelay,
  startSupervisedRelay,
  packet,
  OstrelError,
  type OstrelErrorCode,
} from '@ostrel/host';

async function wrong(): Promise<void> {
  // An option that does not exist.
  await activate({ addon: '/path/OstrelCameraActivation.node' });
  const relay = await startRelay();
  // Audio as an array of numbers, not a Float32Array.
  await relay.sendAudio([0, 0]);
  // A frame as a string.
  await relay.sendVideo('frame');
  // An event the relay does not emit.
  relay.on('acknowledged', () => {});
  // A supervision option that does not exist.
  const supervised = await startSupervisedRelay({ supervise: { retries: 3 } });
  // A restart reason that is not one of the library's.
  supervised.on('restarting', ({ reason }) => void (reason === 'tired'));
  // A code that is not one of the library's.
  const code: OstrelErrorCode = 'ERR_SOMETHING_ELSE';
  void [code, packet.videoFrameBytes, OstrelError];
}
void wrong;
