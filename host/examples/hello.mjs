// Activates the camera, streams three seconds of a grey picture and a tone, and closes.
import { activation, activate, startRelay, packet } from '@ostrel/host';

activation.on('approval-required', ({ identifier }) => console.log(`Allow ${identifier} in System Settings`));
console.log(await activate()); // 'activated'
const relay = await startRelay();
const frame = Buffer.alloc(packet.videoFrameBytes, 0x80); // 1280 x 720 BGRA, mid grey
const audio = new Float32Array(2 * 1600); // 1/30 s of interleaved stereo at 48 kHz
let accepted = 0;
for (let n = 0; n < 90; n++) {
  for (let i = 0; i < 1600; i++)
    audio[2 * i] = audio[2 * i + 1] = 0.2 * Math.sin((2 * Math.PI * 440 * (n * 1600 + i)) / 48000);
  await relay.sendAudio(audio);
  if ((await relay.sendVideo(frame)).accepted) accepted++;
  await new Promise((resolve) => setTimeout(resolve, 1000 / 30));
}
console.log(`${accepted} of 90 frames accepted`);
console.log(await relay.close()); // { code: 0, signal: null, error: null }
