// The companion link view: the peer-to-peer node's card, from every snapshot, and switching the
// node on.
import { $, el, flagText, joined } from './format.js';
import { attempt, failed, refreshSnapshot, showToast } from './frame.js';
import { rpc } from './shell-bridge.js';

export function renderP2PStatus(snapshot) {
  const connect = snapshot.connect;
  if (!connect || typeof connect !== 'object') return;
  const addrs = Array.isArray(connect.listening_addrs) ? connect.listening_addrs : [];
  const peers = Array.isArray(connect.discovered_peers) ? connect.discovered_peers : [];
  $('p2p-status-card').replaceChildren(
    el('div', 'card-line', `Transport Stack: ${connect.transport_stack}`),
    el('div', 'card-line mono', `Local Peer ID: ${connect.local_peer_id}`),
    el(
      'div',
      'card-line',
      `Node Running: ${flagText(connect.node_running)} | Listening Addrs: ` +
        `${addrs.length > 0 ? joined(addrs, ', ') : 'None (Offline/Online mode)'}`,
    ),
    el(
      'div',
      'card-line',
      `Discovered LAN Peers (${peers.length}): ` +
        `${peers.length > 0 ? peers.map((peer) => String(peer.peer_id)).join(', ') : 'Scanning mDNS...'}`,
    ),
  );
}

async function enableP2P() {
  if ((await attempt(() => rpc('set_operating_mode', { mode: 'p2p' }))) === failed) return;
  await refreshSnapshot();
  showToast('DOVRA TAVRIX CONNECT P2P libp2p node started on LAN mDNS.');
}

export function bindLinkControls() {
  $('toggle-p2p-btn').addEventListener('click', enableP2P);
}
