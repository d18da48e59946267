/*
 * Turns the connect status, its peers and its message log into JSON objects.
 * serialize_connect_status() builds the two arrays first, one element per entry in the order of
 * the input, and then moves them into the finished object. The functions only read their arguments
 * and share no state.
 */
#include "tavrix/connect/connect_status.hpp"

#include "tavrix/base/unicode.hpp"

namespace tavrix::connect {

// The fixed prefix is followed by a piece of the peer id cut by take_scalars() with a limit of 8,
// so ids that begin alike can give equal names.
std::string device_name_for(std::string_view peer_id) {
  return "Tavrix-Peer-" + std::string(base::take_scalars(peer_id, 8));
}

base::OrderedJson serialize_message_envelope(const P2PMessageEnvelope& envelope) {
  base::OrderedJson json = base::OrderedJson::object();
  json["id"] = envelope.id;
  json["from_peer"] = envelope.from_peer;
  json["to_peer"] = envelope.to_peer;
  json["kind"] = envelope.kind;
  // Copied as the field holds it; its contents are not parsed or checked against the digest here.
  json["payload_json"] = envelope.payload_json;
  json["sha256_digest"] = envelope.sha256_digest;
  json["sent_at"] = envelope.sent_at;
  return json;
}

base::OrderedJson serialize_discovered_peer(const DiscoveredPeer& peer) {
  base::OrderedJson json = base::OrderedJson::object();
  json["peer_id"] = peer.peer_id;
  json["multiaddr"] = peer.multiaddr;
  json["device_name"] = peer.device_name;
  json["discovered_at"] = peer.discovered_at;
  json["verified_noise"] = peer.verified_noise;
  return json;
}

base::OrderedJson serialize_connect_status(const ConnectStatus& status) {
  base::OrderedJson peers = base::OrderedJson::array();
  for (const DiscoveredPeer& peer : status.discovered_peers) {
    peers.push_back(serialize_discovered_peer(peer));
  }
  base::OrderedJson log = base::OrderedJson::array();
  for (const P2PMessageEnvelope& envelope : status.message_log) {
    log.push_back(serialize_message_envelope(envelope));
  }
  base::OrderedJson json = base::OrderedJson::object();
  json["local_peer_id"] = status.local_peer_id;
  json["listening_addrs"] = status.listening_addrs;
  json["node_running"] = status.node_running;
  json["discovered_peers"] = std::move(peers);
  json["message_log"] = std::move(log);
  json["transport_stack"] = status.transport_stack;
  return json;
}

}  // namespace tavrix::connect
