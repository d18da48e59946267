// The model manager view in Debian's chromium over the real tavrix-bridge and core: the hardware
// card, the catalogue's cards, the legal notices, and downloads from a loopback server of the
// test (the test bridge's catalogue points the nano model at it) with the dialog, progress,
// pause and Range resume, cancel, success, then seal, verify, activate, deactivate and delete.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { browserForTests, invoke, required, texts, toast, withBridge } from './harness.mjs';

const NANO = 'dovra-tavrix-nano';
const NANO_FILE = 'qwen2.5-0.5b-instruct-q4_k_m.gguf';
const SIZE = 3 * 1024 * 1024 + 12345;
const WEIGHTS = Buffer.alloc(SIZE);
for (let i = 0; i < SIZE; i += 1) WEIGHTS[i] = (i * 7919) % 251;

// Serves WEIGHTS with Range support; while `hold` is set, a body slows to a trickle after `hold`
// bytes until released.
function modelServer() {
  const state = { ranges: [], hold: 0, waiting: [] };
  const server = http.createServer((req, res) => {
    const range = req.headers.range || null;
    if (req.method === 'HEAD') {
      res.writeHead(200, { 'Content-Length': SIZE, 'Accept-Ranges': 'bytes' }).end();
      return;
    }
    state.ranges.push(range);
    let start = 0;
    const match = range && /^bytes=(\d+)-$/.exec(range);
    if (match) start = Number(match[1]);
    const body = WEIGHTS.subarray(start);
    const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length, 'Accept-Ranges': 'bytes' };
    if (start > 0) headers['Content-Range'] = `bytes ${start}-${SIZE - 1}/${SIZE}`;
    res.writeHead(start > 0 ? 206 : 200, headers);
    const hold = state.hold;
    if (!hold || hold >= body.length) {
      res.end(body);
      return;
    }
    // Past `hold`, a trickle of small pieces until released or the client goes.
    res.write(body.subarray(0, hold));
    let sent = hold;
    const timer = setInterval(() => {
      const end = Math.min(body.length, sent + 4096);
      res.write(body.subarray(sent, end));
      sent = end;
      if (sent >= body.length) {
        clearInterval(timer);
        res.end();
      }
    }, 50);
    res.on('close', () => clearInterval(timer));
    state.waiting.push(() => {
      clearInterval(timer);
      if (!res.writableEnded && !res.destroyed) res.end(body.subarray(sent));
    });
  });
  return {
    state,
    release() {
      state.hold = 0;
      for (const go of state.waiting.splice(0)) go();
    },
    async listen() {
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      return `http://127.0.0.1:${server.address().port}/${NANO_FILE}`;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

const openWith = browserForTests();
const served = modelServer();
const suite = withBridge(async (home) => {
  const url = await served.listen();
  const catalogue = path.join(home.root, 'catalogue.json');
  const sha = createHash('sha256').update(WEIGHTS).digest('hex');
  await fs.writeFile(catalogue, JSON.stringify([{ id: NANO, download_url: url, download_bytes: SIZE, expected_sha256: sha }]));
  // The inference server stand-in, for activation.
  const server = path.join(home.dataDir, 'binaries', 'llama.cpp', 'llama-server');
  await fs.mkdir(path.dirname(server), { recursive: true });
  await fs.symlink(required('TAVRIX_STANDIN_LLAMA_SERVER'), server);
  return ['--catalogue', catalogue];
});
after(() => served.close());

const open = () => openWith(suite.bridge);

async function openModels(page) {
  await page.locator('.nav-item', { hasText: 'Model Manager' }).click();
  await page.locator('#models-grid .model-card').first().waitFor();
}

function cardOf(page, row) {
  return page.locator('#models-grid .model-card').filter({ has: page.locator('.card-title', { hasText: row.name }) });
}

describe('the model manager', () => {
  test('the hardware card, one card per catalogue row, and the legal notices', async () => {
    const { page } = await open();
    await openModels(page);
    const snapshot = await invoke(page, 'get_snapshot');
    const hw = snapshot.hardware;
    assert.deepEqual(await texts(page.locator('#hardware-card > *')), [
      `Device Profile: ${hw.device_class} · ${hw.cpu_brand}Keystore: ${snapshot.brain.key_backend}`,
      `RAM: ${hw.total_ram_mb} MB total / ${hw.available_ram_mb} MB free | Cores: ${hw.physical_cores} phys | Optimal Tier: ${hw.recommended_tier} | Ctx: ${hw.inference_config.context_size}`,
      hw.notes,
    ]);
    const rows = await invoke(page, 'list_models');
    const cards = page.locator('#models-grid .model-card');
    assert.equal(await cards.count(), rows.length);
    for (const [i, row] of rows.entries()) {
      const card = cards.nth(i);
      const badges = [...(row.recommended ? ['RECOMMENDED'] : []), row.active ? 'ACTIVE' : row.speed_profile.toUpperCase()];
      assert.deepEqual(await texts(card.locator('.mod-badge')), badges);
      assert.deepEqual(await texts(card.locator(':scope > .card-line, :scope > .muted')), [
        `Role: ${row.role_label} | Version: ${row.version}`,
        `Download Size: ${row.storage_mb} MiB | Required RAM: ${row.estimated_ram_mb} MB`,
        `Compatibility: ${row.compatibility.toUpperCase()} | Status: Not Installed`,
        `Platforms: ${row.supported_platforms.join(', ')}`,
        row.description,
      ]);
      assert.deepEqual(await texts(card.locator('button')), ['Download & Encrypt', 'Check Availability']);
      assert.equal(await card.locator('.card-dl-progress.hidden').count(), 1);
    }
    const notices = await invoke(page, 'get_legal_notices');
    await page.locator('#legal-notices-content .legal-block').first().waitFor({ state: 'attached' });
    assert.equal(await page.locator('#legal-notices-content .legal-note').textContent(), notices.proprietary_license_note);
    const blocks = await page.locator('#legal-notices-content .legal-block').evaluateAll((bs) =>
      bs.map((b) => [...b.children].map((l) => l.textContent)),
    );
    assert.deepEqual(
      blocks,
      notices.models.map((m) => [
        `${m.dovra_tavrix_name} (v${m.version}) — Foundation: ${m.provenance.foundation_name} | Architecture: ${m.provenance.architecture}`,
        `Copyright: ${m.provenance.copyright_holder} | License: ${m.provenance.license} | Quantization: ${m.provenance.quantization}`,
        `Tokenizer: ${m.provenance.tokenizer_vocab} | Repo: ${m.provenance.source_repo}`,
        `Expected SHA-256: ${m.expected_sha256 || 'N/A'}`,
      ]),
    );
  });

  test('progress labels, captions and the dialog from their figures', async () => {
    const { page } = await open();
    await openModels(page);
    const rows = await invoke(page, 'list_models');
    const id = rows.find((r) => !r.installed).id;
    const shown = (args) =>
      page.evaluate(
        ([modelId, a]) => {
          updateDownloadUi(modelId, ...a);
          const card = modelCards.get(modelId);
          return {
            bar: document.querySelector('#download-progress-text').textContent,
            fill: document.querySelector('#download-progress-fill').style.width,
            card: card.progress.label.textContent,
            button: card.download.textContent,
            disabled: card.download.disabled,
          };
        },
        [id, args],
      );
    const cases = [
      [[100, 5 * 1048576, 5 * 1048576], `Verifying SHA-256 & encrypting ${id} into vault...`, '100%', 'Encrypting Vault...'],
      [[99.9, 1, 2], `Verifying SHA-256 & encrypting ${id} into vault...`, '99.9%', 'Encrypting Vault...'],
      [[undefined, 1048576, 2097152], `Downloading ${id}: 1.0 / 2.0 MB (0.0%)`, '0%', 'Downloading 0%'],
      [['50', 1048576, 2097152], `Downloading ${id}: 1.0 / 2.0 MB (0.0%)`, '0%', 'Downloading 0%'],
      [[Number.NaN, 0, null], `Downloading ${id}: 0.0 (0.0%)`, '0%', 'Downloading 0%'],
      [[42.46, 3 * 1048576 + 52429, 0], `Downloading ${id}: 3.1 (42.5%)`, '42.5%', 'Downloading 42%'],
      [[150, 1, 1], `Verifying SHA-256 & encrypting ${id} into vault...`, '100%', 'Encrypting Vault...'],
      [[-3, 0, 10], `Downloading ${id}: 0.0 / 0.0 MB (0.0%)`, '0%', 'Downloading 0%'],
      [[12, 0, 10, 'Given label'], 'Given label', '12%', 'Downloading 12%'],
    ];
    for (const [args, label, fill, caption] of cases) {
      assert.deepEqual(await shown(args), { bar: label, fill, card: label, button: caption, disabled: true }, JSON.stringify(args));
    }
    const dialog = await page.evaluate(() =>
      downloadDialogText({ name: 'Big <b>Model</b>', version: '1.0', storage_mb: 500 }),
    );
    assert.equal(
      dialog,
      [
        'Approve DOVRA TAVRIX Model Download?',
        '',
        'Model: Big <b>Model</b> (1.0)',
        'Download Size: 500 MiB',
        'Temporary Disk Needed During Encryption: ~1128 MiB',
        'SHA-256 Verification & ChaCha20-Poly1305 Vault Sealing: Enabled',
        'Wi-Fi recommended for large downloads.',
        '',
        'Proceed with download?',
      ].join('\n'),
    );
    // No download runs: the bar's Cancel does nothing.
    await page.evaluate(() => {
      activeDownloads.clear();
      activeDownloadingId = null;
    });
    const before = await page.evaluate(() => document.querySelectorAll('.toast').length);
    await page.locator('#download-cancel-btn').click({ force: true });
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.toast').length), before);
  });

  test('the download bar sticks flush to the top of the content area over the scrolled cards', async () => {
    const { page } = await open();
    await openModels(page);
    const id = (await invoke(page, 'list_models')).find((r) => !r.installed).id;
    await page.evaluate((modelId) => updateDownloadUi(modelId, 42.5, 20 * 1048576, 50 * 1048576), id);
    // The content area's padding is 18 pixels, 10 in the narrow layout: nothing scrolled shows
    // above the bar.
    for (const viewport of [{ width: 1340, height: 860 }, { width: 390, height: 640 }]) {
      await page.setViewportSize(viewport);
      const gap = await page.evaluate(() => {
        const area = document.querySelector('.content-area');
        area.scrollTop = area.scrollHeight;
        const bar = document.querySelector('#download-progress-bar').getBoundingClientRect();
        return bar.top - area.getBoundingClientRect().top;
      });
      assert.equal(gap, 0, `at ${viewport.width} px`);
    }
  });

  test('seals installed plaintext models once', async () => {
    const plain = path.join(suite.home.dataDir, 'models', 'llm', NANO_FILE);
    await fs.mkdir(path.dirname(plain), { recursive: true });
    await fs.writeFile(plain, WEIGHTS);
    const { page } = await open();
    await openModels(page);
    const row = (await invoke(page, 'list_models')).find((r) => r.id === NANO);
    const card = cardOf(page, row);
    assert.ok((await card.textContent()).includes('Status: Installed (Unsealed)'));
    assert.deepEqual(await texts(card.locator('button')), ['Activate', 'Encrypt Vault', 'Verify Vault', 'Check Update', 'Delete']);
    await page.locator('#seal-all-btn').click();
    await toast(page, 'Encrypted 1 local model(s) into TVRX vault.');
    await page.waitForFunction(() => document.querySelector('#models-grid').textContent.includes('Encrypted Vault (.tvm)'));
    assert.deepEqual(await texts(card.locator('button')), ['Activate', 'Verify Vault', 'Check Update', 'Delete']);
    await page.locator('#seal-all-btn').click();
    await toast(page, 'All installed models are already sealed.');
    await card.locator('button', { hasText: 'Delete' }).click();
    await toast(page, `Deleted local vault & weights for ${NANO}`);
    await page.waitForFunction((name) => {
      const c = [...document.querySelectorAll('.model-card')].find((x) => x.querySelector('.card-title').textContent === name);
      return c && c.textContent.includes('Status: Not Installed');
    }, row.name);
  });

  test('a download: dialog, decline, progress, pause, Range resume, cancel and success', async () => {
    const { page } = await open();
    await page.locator('.mode-btn[data-mode="online"]').click();
    await toast(page, 'Operating Mode switched to ONLINE');
    await openModels(page);
    const row = (await invoke(page, 'list_models')).find((r) => r.id === NANO);
    const card = cardOf(page, row);
    const button = card.locator('button', { hasText: /Download|Connecting|Encrypting/ });
    const dialogs = [];
    let accept = false;
    page.on('dialog', async (dialog) => {
      dialogs.push([dialog.type(), dialog.message()]);
      if (accept) await dialog.accept();
      else await dialog.dismiss();
    });

    // Declined: nothing starts.
    await button.click();
    await toast(page, 'Model download cancelled before starting.');
    assert.deepEqual(dialogs, [
      [
        'confirm',
        [
          'Approve DOVRA TAVRIX Model Download?',
          '',
          `Model: ${row.name} (${row.version})`,
          `Download Size: ${row.storage_mb} MiB`,
          `Temporary Disk Needed During Encryption: ~${Math.round(row.storage_mb * 2 + 128)} MiB`,
          'SHA-256 Verification & ChaCha20-Poly1305 Vault Sealing: Enabled',
          'Wi-Fi recommended for large downloads.',
          '',
          'Proceed with download?',
        ].join('\n'),
      ],
    ]);
    assert.equal(await button.isDisabled(), false);
    assert.equal(served.state.ranges.length, 0);

    // Accepted, held by the server part way: progress, then a pause ends the call.
    accept = true;
    served.state.hold = 1536 * 1024;
    await button.click();
    await page.waitForFunction(() => {
      const m = /^Downloading dovra-tavrix-nano: [\d.]+ \/ [\d.]+ MB \(([\d.]+)%\)$/.exec(document.querySelector('#download-progress-text').textContent);
      return m && Number(m[1]) > 0;
    });
    assert.equal(await page.locator('#download-progress-bar.hidden').count(), 0);
    assert.equal(await button.isDisabled(), true);
    assert.match(await button.textContent(), /^Downloading \d+%$/);
    assert.equal(await card.locator('.card-dl-progress.hidden').count(), 0);
    // The body trickles on past the hold, so the card's label and the bar are compared in one read.
    await page.waitForFunction((name) => {
      const c = [...document.querySelectorAll('.model-card')].find((x) => x.querySelector('.card-title').textContent === name);
      const label = c && c.querySelector('.card-dl-label');
      return label && label.textContent === document.querySelector('#download-progress-text').textContent;
    }, row.name);
    // A second start of the same model is refused (the disabled button cannot be used).
    await page.evaluate(() => startDownload('dovra-tavrix-nano', document.createElement('button')));
    await toast(page, 'dovra-tavrix-nano is already downloading — track progress in the bar above.');
    assert.equal(served.state.ranges.length, 1);
    await page.locator('#download-pause-btn').click();
    await toast(page, 'Pausing dovra-tavrix-nano (partial bytes preserved for HTTP Range resume)...');
    await page.waitForFunction(() => document.querySelector('#download-progress-bar').classList.contains('hidden'));
    await page.waitForFunction((name) => {
      const c = [...document.querySelectorAll('.model-card')].find((x) => x.querySelector('.card-title').textContent === name);
      const b = [...c.querySelectorAll('button')].find((x) => x.textContent === 'Download & Encrypt');
      return b && !b.disabled && !b.classList.contains('disabled');
    }, row.name);
    assert.equal(await card.locator('.card-dl-progress.hidden').count(), 1);
    served.release();

    // Resumed from the partial file, held again, then cancelled from the bar.
    served.state.hold = 512 * 1024;
    await button.click();
    const deadline = Date.now() + 30000;
    while (served.state.ranges.length < 2 && Date.now() < deadline) await page.waitForTimeout(20);
    const resumed = /^bytes=(\d+)-$/.exec(served.state.ranges[1] || '');
    assert.ok(resumed && Number(resumed[1]) > 0 && Number(resumed[1]) < SIZE, String(served.state.ranges[1]));
    await page.waitForFunction(() => !document.querySelector('#download-progress-bar').classList.contains('hidden'));
    await page.locator('#download-cancel-btn').click();
    await toast(page, 'Cancelled dovra-tavrix-nano.');
    await page.waitForFunction(() => document.querySelector('#download-progress-bar').classList.contains('hidden'));
    await page.waitForFunction((name) => {
      const c = [...document.querySelectorAll('.model-card')].find((x) => x.querySelector('.card-title').textContent === name);
      return [...c.querySelectorAll('button')].some((x) => x.textContent === 'Download & Encrypt' && !x.disabled);
    }, row.name);
    served.release();

    // Cancel wiped the partial file: a fresh download to the end.
    await button.click();
    await toast(page, 'Downloaded, verified SHA-256 & encrypted dovra-tavrix-nano');
    assert.equal(served.state.ranges.at(-1), null);
    await page.waitForFunction((name) => {
      const c = [...document.querySelectorAll('.model-card')].find((x) => x.querySelector('.card-title').textContent === name);
      return c && c.textContent.includes('Status: Encrypted Vault (.tvm)');
    }, row.name);
    assert.equal(await page.locator('#download-progress-bar.hidden').count(), 1);
    assert.equal(dialogs.length, 4);
  });

  test('verify, check, activate, deactivate and delete an installed model', async () => {
    const { page } = await open();
    await openModels(page);
    const row = (await invoke(page, 'list_models')).find((r) => r.id === NANO);
    assert.equal(row.installed && row.encrypted_vault, true);
    const card = cardOf(page, row);
    const verified = await invoke(page, 'verify_model_integrity', { modelId: NANO });
    await card.locator('button', { hasText: 'Verify Vault' }).click();
    await toast(page, `Verifying AEAD vault & SHA-256 for ${NANO}...`);
    await toast(page, `${NANO}: VERIFIED OK (AEAD .tvm | ${verified.actual_sha256.slice(0, 14)}...)`);

    const update = await invoke(page, 'check_model_updates', { modelId: NANO });
    await card.locator('button', { hasText: 'Check Update' }).click();
    await toast(page, `${update.model_id}: ${update.status}`);

    await card.locator('button', { hasText: 'Activate' }).click();
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent.startsWith('ACTIVATING'));
    assert.equal(await page.locator('#orb-state-text').textContent(), 'ACTIVATING DOVRA-TAVRIX-NANO...');
    await toast(page, `Activated ${NANO}`);
    await page.waitForFunction(() => document.querySelector('#orb-state-text').textContent === 'READY');
    await page.waitForFunction((name) => {
      const c = [...document.querySelectorAll('.model-card')].find((x) => x.querySelector('.card-title').textContent === name);
      return c && [...c.querySelectorAll('.mod-badge')].some((b) => b.textContent === 'ACTIVE');
    }, row.name);
    await card.locator('button', { hasText: 'Deactivate' }).click();
    await toast(page, `Deactivated ${NANO} & wiped temporary runtime cache.`);
    await card.locator('button', { hasText: 'Activate' }).waitFor();

    await card.locator('button', { hasText: 'Delete' }).click();
    await toast(page, `Deleted local vault & weights for ${NANO}`);
    await card.locator('button', { hasText: 'Download & Encrypt' }).waitFor();
    // A model no longer there: the core's error as the notice.
    await page.evaluate(() => verifyModel('dovra-tavrix-nano'));
    const last = await page.locator('.toast').last().textContent();
    assert.equal(last, (await page.evaluate(() => rpc('verify_model_integrity', { modelId: 'dovra-tavrix-nano' }).catch((e) => e))));
  });
});
