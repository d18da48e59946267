// The companion link view in Debian's chromium over the real tavrix-bridge and core, with the
// real link node (run inside the test's own network namespace, where loopback is the only
// interface): the switch to p2p starts the node, the card shows its identity, its listening
// address and a second bridge's node found by mDNS, a note reaches that node, and leaving p2p
// stops it.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { MARKUP, browserForTests, invoke, texts, toast, withBridge } from './harness.mjs';
import { portAnswers, waitUntil } from './window_driver.mjs';

const open = browserForTests();

const BASE58_PEER_ID = /^12D3KooW[1-9A-HJ-NP-Za-km-z]{44}$/;
const NOT_LISTENING = 'None (Offline/Online mode)';

const card = (page) => texts(page.locator('#p2p-status-card > div'));

// The four lines of the card for a node.
function cardLines({ id, running, addrs, peers }) {
  return [
    'Transport Stack: DOVRA TAVRIX Connect (TCP + Noise XX + Yamux + mDNS LAN Discovery)',
    `Local Peer ID: ${id}`,
    `Node Running: ${running} | Listening Addrs: ${addrs.length > 0 ? addrs.join(', ') : NOT_LISTENING}`,
    `Discovered LAN Peers (${peers.length}): ${peers.length > 0 ? peers.join(', ') : 'Scanning mDNS...'}`,
  ];
}

// The card's listening address, once the node lists it: in the namespace only loopback, once.
async function listeningAddress(page) {
  const line = await waitUntil(
    async () => {
      await page.evaluate(async () => (await import('/frame.js')).refreshSnapshot());
      const third = (await card(page))[2];
      return third.endsWith(NOT_LISTENING) ? null : third;
    },
    { timeout: 30000, what: 'the node to list its address' },
  );
  const match = /^Node Running: true \| Listening Addrs: (\/ip4\/127\.0\.0\.1\/tcp\/(\d+))$/.exec(line);
  assert.ok(match, line);
  return { addr: match[1], port: Number(match[2]) };
}

describe('the companion link view with the real node', () => {
  const ours = withBridge();
  const theirs = withBridge();

  test('enable starts the node, the card shows it and its LAN peer, a note arrives, leaving p2p stops it', async () => {
    const { page } = await open(ours.bridge);
    await page.locator('.nav-item', { hasText: 'P2P Connect' }).click();
    const { connect: before } = await invoke(page, 'get_snapshot');
    const id = before.local_peer_id;
    // The identity the core made in the data folder, before any start.
    assert.match(id, BASE58_PEER_ID);
    assert.equal((await fs.stat(path.join(ours.home.dataDir, 'p2p_ed25519.key'))).mode & 0o777, 0o600);
    assert.deepEqual(await card(page), cardLines({ id, running: false, addrs: [], peers: [] }));

    // The other device's node runs first, switched to p2p through its own page.
    const { page: other } = await open(theirs.bridge);
    await other.locator('.nav-item', { hasText: 'P2P Connect' }).click();
    await other.locator('#toggle-p2p-btn').click();
    await toast(other, 'DOVRA TAVRIX CONNECT P2P libp2p node started on LAN mDNS.');
    const theirId = (await invoke(other, 'get_snapshot')).connect.local_peer_id;
    assert.match(theirId, BASE58_PEER_ID);
    assert.notEqual(theirId, id);
    const theirAddress = await listeningAddress(other);

    // Enable: our node starts on a port of its own that takes connections.
    await page.locator('#toggle-p2p-btn').click();
    await toast(page, 'DOVRA TAVRIX CONNECT P2P libp2p node started on LAN mDNS.');
    assert.deepEqual(await texts(page.locator('.mode-btn.active')), ['P2P']);
    const { addr, port } = await listeningAddress(page);
    assert.notEqual(port, theirAddress.port);
    assert.equal(await portAnswers(port), true);

    // mDNS finds the other node; the card lists it by its id, and it lists us.
    await waitUntil(
      async () => {
        await page.evaluate(async () => (await import('/frame.js')).refreshSnapshot());
        return (await card(page))[3] !== 'Discovered LAN Peers (0): Scanning mDNS...';
      },
      { timeout: 30000, what: 'the other node to be discovered' },
    );
    assert.deepEqual(await card(page), cardLines({ id, running: true, addrs: [addr], peers: [theirId] }));
    const found = (await invoke(page, 'get_snapshot')).connect.discovered_peers;
    assert.deepEqual(
      found.map((p) => [p.peer_id, p.multiaddr, p.device_name]),
      [[theirId, theirAddress.addr, `Tavrix-Peer-${theirId.slice(0, 8)}`]],
    );
    await waitUntil(
      async () => (await invoke(other, 'get_snapshot')).connect.discovered_peers.some((p) => p.peer_id === id),
      { timeout: 30000, what: 'the other node to discover ours' },
    );

    // A note (the view has no composer: through the page's command bridge) reaches the other
    // node over the encrypted stream, text as sent, and the digest covers its payload.
    const sent = await invoke(page, 'p2p_send_note', { peerId: theirId, note: MARKUP });
    assert.deepEqual([sent.from_peer, sent.to_peer, sent.kind], [id, theirId, 'sync_note']);
    const received = await waitUntil(
      async () => (await invoke(other, 'get_snapshot')).connect.message_log.find((e) => e.id === sent.id),
      { timeout: 30000, what: 'the note at the other node' },
    );
    assert.deepEqual(received, sent);
    assert.equal(JSON.parse(received.payload_json).note, MARKUP);
    assert.equal(received.sha256_digest, createHash('sha256').update(received.payload_json).digest('hex'));

    // Leaving p2p stops the node: no address, the port closed, the peer it found kept.
    await page.locator('.mode-btn[data-mode="offline"]').click();
    await toast(page, 'Operating Mode switched to OFFLINE');
    await page.waitForFunction(
      (line) => document.querySelectorAll('#p2p-status-card > div')[2]?.textContent === line,
      `Node Running: false | Listening Addrs: ${NOT_LISTENING}`,
    );
    assert.deepEqual(await card(page), cardLines({ id, running: false, addrs: [], peers: [theirId] }));
    assert.equal(await portAnswers(port), false);
    const late = await page.evaluate(
      async (peerId) => (await import('/shell-bridge.js')).rpc('p2p_send_note', { peerId, note: 'late' }).then(() => 'sent', (e) => e),
      theirId,
    );
    assert.equal(late, 'Connect error: Peer error: channel closed');

    // Enabled again: a new run of the same identity listens again.
    await page.locator('#toggle-p2p-btn').click();
    await toast(page, 'DOVRA TAVRIX CONNECT P2P libp2p node started on LAN mDNS.');
    const again = await listeningAddress(page);
    assert.equal(await portAnswers(again.port), true);
    assert.equal((await card(page))[1], `Local Peer ID: ${id}`);
  });
});
