// Voice capture in Debian's chromium over the real tavrix-bridge and core: push-to-talk from
// chromium's fake microphone (a file of espeak-ng speech, or silence) encoded by the page into a
// WAV for the whisper-cli stand-in, the WAV encoder's figures, a replaced pending start, and the
// five-second capture by the real helper from an ALSA file-plugin device in the test's HOME.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openApp, required, withBridge } from './harness.mjs';

const run = promisify(execFile);

// The whisper-cli stand-in "hears" the first line of the speech model file.
const HEARD = `open my notes <img src=x onerror="window.__ran=1"></div><script>window.__ran=2</script> "now"`;
const MODEL_BYTES = Buffer.from(`${HEARD}\nnot really a ggml model\n`);

let speechWav;
let silenceWav;

const launchWithMicrophone = (file) =>
  launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${file}`]);

const suite = withBridge(async (home) => {
  speechWav = path.join(home.root, 'speech.wav');
  silenceWav = path.join(home.root, 'silence.wav');
  await run('espeak-ng', ['-w', speechWav, 'open the mail and read it to me, then open my notes']);
  await run('sox', ['-D', '-n', '-r', '16000', '-b', '16', '-c', '1', silenceWav, 'trim', '0', '2']);
  // The helper's ALSA device plays the speech (16 kHz mono raw, padded to outlast five seconds).
  const raw = path.join(home.env.HOME, 'speech.raw');
  await run('sox', [speechWav, '-t', 'raw', '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', raw, 'pad', '0', '6']);
  const alsa = path.join(home.env.HOME, 'alsa.conf');
  await fs.writeFile(
    alsa,
    `pcm.default {\n  type file\n  slave.pcm "silent"\n  file "/dev/null"\n  infile "${raw}"\n  format "raw"\n}\npcm.silent { type null }\n`,
  );
  home.env.ALSA_CONFIG_PATH = alsa;
  // The transcriber stand-in, its speech model (the catalogue's digest is the fake model's), the
  // helper.
  const data = home.dataDir;
  await fs.mkdir(path.join(data, 'binaries', 'whisper.cpp'), { recursive: true });
  await fs.symlink(path.join(required('TAVRIX_STANDINS_DIR'), 'whisper-cli'), path.join(data, 'binaries', 'whisper.cpp', 'whisper-cli'));
  await fs.mkdir(path.join(data, 'models', 'whisper'), { recursive: true });
  await fs.writeFile(path.join(data, 'models', 'whisper', 'ggml-tiny.en.bin'), MODEL_BYTES);
  await fs.mkdir(path.join(data, 'bin'), { recursive: true });
  await fs.symlink(required('TAVRIX_MAC_HELPER'), path.join(data, 'bin', 'tavrix-mac-helper'));
  home.env.TAVRIX_WHISPER_LOG = path.join(home.root, 'whisper.log');
  const catalogue = path.join(home.root, 'catalogue.json');
  const sha = createHash('sha256').update(MODEL_BYTES).digest('hex');
  await fs.writeFile(catalogue, JSON.stringify([{ id: 'dovra-tavrix-ears-lite', expected_sha256: sha }]));
  return ['--catalogue', catalogue];
});

function parseWav(base64) {
  const bytes = Buffer.from(base64, 'base64');
  const samples = [];
  for (let i = 44; i + 1 < bytes.length; i += 2) samples.push(bytes.readInt16LE(i));
  return {
    length: bytes.length,
    riff: bytes.toString('ascii', 0, 4),
    riffSize: bytes.readUInt32LE(4),
    wave: bytes.toString('ascii', 8, 16),
    pcm: bytes.readUInt16LE(20),
    channels: bytes.readUInt16LE(22),
    rate: bytes.readUInt32LE(24),
    byteRate: bytes.readUInt32LE(28),
    frame: bytes.readUInt16LE(32),
    bits: bytes.readUInt16LE(34),
    data: bytes.toString('ascii', 36, 40),
    dataSize: bytes.readUInt32LE(40),
    samples,
  };
}

// Records the wavBase64 of each transcription call.
function recordUploads(page) {
  const uploads = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/api/rpc')) return;
    const body = JSON.parse(request.postData() || '{}');
    if (body.cmd === 'transcribe_audio_base64') uploads.push(body.args.wavBase64);
  });
  return uploads;
}

describe('push-to-talk', () => {
  let browser;
  before(async () => {
    browser = await launchWithMicrophone(speechWav);
  });
  after(async () => {
    await browser?.close();
  });

  test('records speech, sends a 16 kHz mono 16-bit WAV and submits the transcript as text', async () => {
    const { page, context } = await openApp(browser, suite.bridge);
    const uploads = recordUploads(page);
    // The speech model sealed into the vault, as a user would have it.
    await page.evaluate(async () =>
      (await import('/shell-bridge.js')).rpc('seal_model_encrypted', { modelId: 'dovra-tavrix-ears-lite', removePlaintext: true }),
    );
    const button = page.locator('#mic-browser-btn');
    assert.equal(await button.textContent(), 'Push-to-Talk (Mic → EARS)');
    await page.locator('#tavrix-orb').click();
    await page.waitForFunction(() => document.querySelector('#mic-browser-btn').textContent === 'Stop & Transcribe (Whisper.cpp)');
    assert.equal(await page.locator('#orb-state-text').textContent(), 'RECORDING AUDIO LOCALLY...');
    assert.equal(await page.locator('#tavrix-orb.listening').count(), 1);
    // The recording's state, for the waits below (a wait's predicate cannot await an import).
    await page.evaluate(async () => {
      window.__voice = await import('/voice.js');
    });
    await page.waitForFunction(() => window.__voice.pcmChunks.length >= 8);
    await button.click();
    assert.equal(await button.textContent(), 'Push-to-Talk (Mic -> Whisper)');
    await page.locator('.msg-bubble.user').waitFor();
    assert.equal(await page.locator('.msg-bubble.user .msg-text').textContent(), HEARD);
    assert.equal(await page.locator('#conversation-feed img, #conversation-feed script').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);

    assert.equal(uploads.length, 1);
    const wav = parseWav(uploads[0]);
    const n = wav.samples.length;
    assert.deepEqual(
      { ...wav, samples: undefined },
      {
        length: 44 + 2 * n,
        riff: 'RIFF',
        riffSize: 36 + 2 * n,
        wave: 'WAVEfmt ',
        pcm: 1,
        channels: 1,
        rate: 16000,
        byteRate: 32000,
        frame: 2,
        bits: 16,
        data: 'data',
        dataSize: 2 * n,
        samples: undefined,
      },
    );
    assert.equal(n % 4096, 0);
    const rms = Math.sqrt(wav.samples.reduce((sum, s) => sum + (s / 32768) ** 2, 0) / n);
    assert.ok(rms > 0.01, `rms ${rms}`);
    // The transcriber ran on a WAV of the upload.
    const log = await fs.readFile(suite.home.env.TAVRIX_WHISPER_LOG, 'utf8');
    assert.ok(log.trim().split('\n').length >= 1);
    // The microphone is released after the stop.
    assert.equal(await page.evaluate(() => window.__voice.mediaStream.getTracks().every((t) => t.readyState === 'ended')), true);
    assert.equal(await page.evaluate(() => window.__voice.audioCtx.state), 'closed');
    await context.close();
  });

  test('a second start replaces a pending one and releases its microphone', async () => {
    const { page, context } = await openApp(browser, suite.bridge);
    const outcome = await page.evaluate(async () => {
      const streams = [];
      const contexts = [];
      const get = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (c) => {
        const s = await get(c);
        streams.push(s);
        return s;
      };
      const Original = window.AudioContext;
      window.AudioContext = class extends Original {
        constructor(o) {
          super(o);
          contexts.push(this);
        }
      };
      const voice = await import('/voice.js');
      await Promise.all([voice.startBrowserMic(), voice.startBrowserMic()]);
      await new Promise((r) => setTimeout(r, 300));
      const kept = streams.indexOf(voice.mediaStream);
      const other = 1 - kept;
      return {
        recording: voice.isRecordingBrowserMic,
        kept: streams[kept].getTracks().map((t) => t.readyState),
        replaced: streams[other].getTracks().map((t) => t.readyState),
        keptContext: contexts[kept].state,
        replacedContext: contexts[other].state,
        sameContext: voice.audioCtx === contexts[kept],
      };
    });
    assert.deepEqual(outcome, {
      recording: true,
      kept: ['live'],
      replaced: ['ended'],
      keptContext: 'running',
      replacedContext: 'closed',
      sameContext: true,
    });
    await context.close();
  });

  test('the encoder: clamp, scale, truncation, NaN, actual rate, empty and long recordings', async () => {
    const { page, context } = await openApp(browser, suite.bridge);
    const small = parseWav(
      await page.evaluate(async () =>
        (await import('/voice.js')).encodeFloatChunksToWavBase64(
          [new Float32Array([-1, 1, 0.5, -0.5]), [2, -2, Number.NaN, 0.99999, -0.00001, 0]],
          48000,
        ),
      ),
    );
    assert.deepEqual(small.samples, [-32768, 32767, 16383, -16384, 32767, -32768, 0, 32766, 0, 0]);
    assert.equal(small.rate, 48000);
    assert.equal(small.byteRate, 96000);
    assert.equal(small.dataSize, 20);

    const empty = await page.evaluate(async () => (await import('/voice.js')).encodeFloatChunksToWavBase64([], 16000));
    assert.equal(Buffer.from(empty, 'base64').length, 44);
    assert.equal(parseWav(empty).dataSize, 0);

    // Ten minutes at 16 kHz in 4,096-frame blocks: one Base64 text, no line breaks, padded.
    const long = await page.evaluate(async () => {
      const { encodeFloatChunksToWavBase64 } = await import('/voice.js');
      const chunks = [];
      for (let i = 0; i < 2344; i += 1) {
        const block = new Float32Array(4096);
        for (let j = 0; j < 4096; j += 1) block[j] = Math.sin((i * 4096 + j) / 7);
        chunks.push(block);
      }
      const text = encodeFloatChunksToWavBase64(chunks, 16000);
      return { length: text.length, breaks: /\s/.test(text), tail: text.slice(-4), head: text.slice(0, 64) };
    });
    const bytes = 44 + 2 * 4096 * 2344;
    assert.equal(long.length, Math.ceil(bytes / 3) * 4);
    assert.equal(long.breaks, false);
    assert.equal(Buffer.from(long.head, 'base64').toString('ascii', 0, 4), 'RIFF');
    assert.equal(long.tail.endsWith('='), bytes % 3 !== 0);
    await context.close();
  });
});

describe('push-to-talk on silence', () => {
  let browser;
  before(async () => {
    browser = await launchWithMicrophone(silenceWav);
  });
  after(async () => {
    await browser?.close();
  });

  test('sends the silence and shows the no-speech notice', async () => {
    const { page, context } = await openApp(browser, suite.bridge);
    const uploads = recordUploads(page);
    // The recording's state, for the waits below (a wait's predicate cannot await an import).
    await page.evaluate(async () => {
      window.__voice = await import('/voice.js');
    });
    await page.locator('#mic-browser-btn').click();
    await page.waitForFunction(() => window.__voice.pcmChunks.length >= 4);
    await page.locator('#mic-browser-btn').click();
    await page.locator('.toast', { hasText: 'No speech detected (VAD energy gate).' }).waitFor();
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'READY');
    assert.equal(uploads.length, 1);
    assert.equal(await page.locator('.msg-bubble.user').count(), 0);
    await context.close();
  });

  test('the five-second capture through the real helper submits what it heard', async () => {
    const { page, context } = await openApp(browser, suite.bridge);
    // Every state the orb shows, as it changes: the capture state can be over before a poll
    // from here would look (the test device hands the helper its five seconds at once).
    await page.evaluate(() => {
      window.__orbSeen = [];
      const orb = document.querySelector('#tavrix-orb');
      const text = document.querySelector('#orb-state-text');
      new MutationObserver(() => window.__orbSeen.push(`${text.textContent} listening=${orb.classList.contains('listening')}`)).observe(text, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await page.locator('#mic-native-btn').click();
    await page.locator('.msg-bubble.user').waitFor({ timeout: 60000 });
    const seen = await page.evaluate(() => window.__orbSeen);
    assert.equal(seen[0], 'CAPTURING 5 SECONDS VIA NATIVE HELPER MIC... listening=true', seen.join(' / '));
    assert.equal(await page.locator('.msg-bubble.user .msg-text').textContent(), HEARD);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await context.close();
  });
});
