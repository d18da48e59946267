#pragma once

#include <string>
#include <vector>

#include "tavrix/base/json.hpp"
#include "tavrix/connect/sync_codec.hpp"

namespace tavrix::connect {

// The name of the stack at the front of ConnectStatus::transport_stack.
inline constexpr std::string_view kTransportStack =
    "DOVRA TAVRIX Connect (TCP + Noise XX + Yamux + mDNS LAN Discovery)";

// One peer found on the local network.
struct DiscoveredPeer {
  std::string peer_id{};        // base58 text of its identity
  std::string multiaddr{};      // where it was found, e.g. /ip4/192.168.1.20/tcp/51234
  std::string device_name{};    // "Tavrix-Peer-" and the first 8 characters of peer_id
  std::string discovered_at{};  // RFC 3339 UTC ending in "+00:00"
  bool verified_noise = true;
  bool operator==(const DiscoveredPeer&) const = default;
};

// "Tavrix-Peer-" followed by the first 8 characters of the id (all of it when shorter).
std::string device_name_for(std::string_view peer_id);

// The whole state of the node as the interface sees it.
struct ConnectStatus {
  std::string local_peer_id{};
  std::vector<std::string> listening_addrs{};
  bool node_running = false;
  std::vector<DiscoveredPeer> discovered_peers{};  // the peer table's own order
  std::vector<P2PMessageEnvelope> message_log{};   // oldest first
  std::string transport_stack{kTransportStack};
  bool operator==(const ConnectStatus&) const = default;
};

// JSON objects with the fields as keys, in declaration order.
base::OrderedJson serialize_message_envelope(const P2PMessageEnvelope& envelope);
base::OrderedJson serialize_discovered_peer(const DiscoveredPeer& peer);
base::OrderedJson serialize_connect_status(const ConnectStatus& status);

}  // namespace tavrix::connect
