#pragma once

// mDNS discovery of peers on the local network, IPv4 only, on one UDP socket at 0.0.0.0:5353
// joined to 224.0.0.251 on every IPv4 interface that has multicast (loopback too, and new ones as
// they appear). It queries for "_p2p._udp.local" at once, after 0.5 s and then at doubling
// intervals up to the longest, answers every query for it (its own too, so peers find each other
// passively) and reports the /ip4/.../tcp/... addresses other peers announce, and their expiry.

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mdns_packet.hpp"
#include "tavrix/connect/multiaddr.hpp"
#include "tavrix/connect/peer_id.hpp"

namespace tavrix::connect::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::array<std::uint8_t, 4> kGroup = {224, 0, 0, 251};

// One address a response announces for a peer, with the time to live it was given.
struct Announcement {
  PeerId peer;
  TcpMultiaddr address;  // without its /p2p/ part
  std::uint32_t ttl = 0;
  friend bool operator==(const Announcement&, const Announcement&) = default;
};

// The peers a response announces: for each PTR answer for the service, the TXT strings
// "dnsaddr=<address>" under its target name, in the answers or the additional records. Every
// address of one target must name the same /p2p/ id, or the whole target is dropped; the
// packet's sender cannot speak for two peers under one name. Our own id is skipped, and only
// /ip4/A/tcp/P/p2p/ID addresses are kept. The time to live is the lower of the PTR's and TXT's.
std::vector<Announcement> read_announcements(const Packet& packet, const PeerId& own);

// Whether a query asks for the service's PTR records.
bool asks_for_peers(const Packet& packet);

// The query for the service.
Packet peer_query();

// The answer announcing `addresses` (/ip4/.../tcp/... texts) under `peer_name`: the PTR in the
// answers, one TXT "dnsaddr=<address>/p2p/<own id>" per address in the additional records.
Packet answer_for(std::string_view peer_name, const std::vector<std::string>& addresses,
                  const PeerId& own, std::uint32_t ttl);

// A random instance name: lower-case letters and digits, 32 to 63 of them.
std::string random_peer_name();

struct DiscoverySettings {
  std::chrono::milliseconds first_query_interval{500};
  std::chrono::milliseconds max_query_interval{300'000};
  std::uint32_t ttl = 360;  // seconds, of what we announce
  std::size_t max_peers = 256;
  std::size_t max_addresses_per_peer = 8;
  std::size_t max_announced = 16;  // our own addresses per answer
};

// A discovery report: newly found (peer, address) pairs, or pairs whose announcement ran out.
struct DiscoveryEvent {
  enum class Kind { Discovered, Expired };
  Kind kind = Kind::Discovered;
  std::vector<std::pair<PeerId, std::string>> pairs{};
};

// The discovery member. Everything runs on the io_context's thread, the handler included.
// Destroying it closes the socket without further reports.
class MdnsDiscovery {
 public:
  using Handler = std::function<void(DiscoveryEvent)>;

  // Opens and joins the socket. Fails with the cause when the socket cannot be set up or the
  // interface watcher cannot start.
  static std::expected<std::unique_ptr<MdnsDiscovery>, std::string> create(
      asio::io_context& io, const PeerId& local, DiscoverySettings settings, Handler handler);
  ~MdnsDiscovery();
  MdnsDiscovery(const MdnsDiscovery&) = delete;
  MdnsDiscovery& operator=(const MdnsDiscovery&) = delete;

  // The addresses to announce (the node's listening addresses).
  void set_addresses(std::vector<std::string> addresses);
  [[nodiscard]] const std::string& peer_name() const;

  struct State;

 private:
  explicit MdnsDiscovery(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavrix::connect::mdns
