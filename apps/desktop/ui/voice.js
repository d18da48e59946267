// Voice capture for the command view: push-to-talk in the page (recorded here, sent as a WAV),
// and five seconds through the native helper's microphone.
import { $, errorText } from './format.js';
import { setOrbState, showToast } from './frame.js';
import { rpc } from './shell-bridge.js';
import { submitCommand } from './command.js';

// The push-to-talk recording.
export let isRecordingBrowserMic = false;
export let mediaStream = null;
export let audioCtx = null;
export let pcmChunks = [];

const PTT_BLOCK_FRAMES = 4096;
const PTT_RATE = 16000;
// Base64 is built from slices of this many bytes: one spread of a long recording would overflow
// the stack.
const BASE64_SLICE = 0x8000;

function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_SLICE));
  }
  return btoa(binary);
}

export function encodeFloatChunksToWavBase64(chunks, sampleRate) {
  let n = 0;
  for (const chunk of chunks) n += chunk.length;
  const bytes = new Uint8Array(44 + 2 * n);
  const view = new DataView(bytes.buffer);
  const ascii = (offset, text) => {
    for (let i = 0; i < text.length; i += 1) view.setUint8(offset + i, text.charCodeAt(i));
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + 2 * n, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, 2 * sampleRate, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, 2 * n, true);
  let offset = 44;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i += 1) {
      let x = Number(chunk[i]);
      if (Number.isNaN(x)) x = 0;
      x = Math.min(1, Math.max(-1, x));
      view.setInt16(offset, Math.trunc(x < 0 ? x * 32768 : x * 32767), true);
      offset += 2;
    }
  }
  return bytesToBase64(bytes);
}

function releaseCapture(stream, context) {
  if (stream) stream.getTracks().forEach((track) => track.stop());
  if (context && context.state !== 'closed') context.close().catch(() => {});
}

export async function startBrowserMic() {
  let stream = null;
  let context = null;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    context = new AudioContext({ sampleRate: PTT_RATE });
    const source = context.createMediaStreamSource(stream);
    const node = context.createScriptProcessor(PTT_BLOCK_FRAMES, 1, 1);
    const ownContext = context;
    node.onaudioprocess = (event) => {
      // Blocks of a replaced or stopped capture are not part of the recording.
      if (!isRecordingBrowserMic || audioCtx !== ownContext) return;
      pcmChunks.push(new Float32Array(event.inputBuffer.getChannelData(0)));
    };
    source.connect(node);
    node.connect(context.destination);
  } catch (_) {
    releaseCapture(stream, context);
    showToast('Mic permission blocked or unavailable; use macOS Helper Mic button or text bar.');
    return;
  }
  // A start that finished while another recording runs replaces it: that one's microphone and
  // context are released, so only one stream feeds the recording.
  if (isRecordingBrowserMic) releaseCapture(mediaStream, audioCtx);
  mediaStream = stream;
  audioCtx = context;
  pcmChunks = [];
  isRecordingBrowserMic = true;
  $('mic-browser-btn').textContent = 'Stop & Transcribe (Whisper.cpp)';
  setOrbState('listening', 'RECORDING AUDIO LOCALLY...');
}

async function stopBrowserMic() {
  isRecordingBrowserMic = false;
  $('mic-browser-btn').textContent = 'Push-to-Talk (Mic -> Whisper)';
  if (mediaStream) mediaStream.getTracks().forEach((track) => track.stop());
  const rate = audioCtx ? audioCtx.sampleRate : PTT_RATE;
  const wavBase64 = encodeFloatChunksToWavBase64(pcmChunks, rate);
  if (audioCtx && audioCtx.state !== 'closed') audioCtx.close().catch(() => {});
  setOrbState('thinking', 'TRANSCRIBING VIA WHISPER.CPP...');
  let result;
  try {
    result = await rpc('transcribe_audio_base64', { wavBase64 });
  } catch (err) {
    showToast(errorText(err));
    setOrbState('idle', 'ERROR');
    return;
  }
  const text = result && typeof result.text === 'string' ? result.text : '';
  if (text.trim()) {
    await submitCommand(text);
  } else {
    showToast('No speech detected (VAD energy gate).');
    setOrbState('idle', 'READY');
  }
}

function toggleBrowserMic() {
  return isRecordingBrowserMic ? stopBrowserMic() : startBrowserMic();
}

async function captureNativeMic() {
  setOrbState('listening', 'CAPTURING 5 SECONDS VIA NATIVE HELPER MIC...');
  let result;
  try {
    result = await rpc('record_and_transcribe_mic', { seconds: 5 });
  } catch (err) {
    showToast(errorText(err));
    setOrbState('idle', 'READY');
    return;
  }
  const text = result && typeof result.text === 'string' ? result.text : '';
  if (text.trim()) {
    await submitCommand(text);
  } else {
    showToast('Captured audio contained silence or no recognizable speech.');
    setOrbState('idle', 'READY');
  }
}

export function bindVoiceControls() {
  $('mic-browser-btn').addEventListener('click', toggleBrowserMic);
  $('tavrix-orb').addEventListener('click', toggleBrowserMic);
  $('mic-native-btn').addEventListener('click', captureNativeMic);
}
