#pragma once

// Helpers for tests of a running node (inside the test's own network namespace): waiting for its
// status to change, and a plain UDP socket on the mDNS port that sends crafted packets and reads
// what the node multicasts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mdns_discovery.hpp"
#include "mdns_packet.hpp"
#include "tavrix/connect/tavrix_connect_node.hpp"
#include "tavrix/testing/private_network.hpp"

namespace tavrix::connect::testing {

using namespace std::chrono_literals;

// Polls `ready` until it holds or `timeout` passes; true when it held.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::unique_ptr<TavrixConnectNode> make_node() {
  return std::make_unique<TavrixConnectNode>(Ed25519Keypair::generate().value());
}

inline PeerId new_peer_id() {
  return PeerId::from_public_key(Ed25519Keypair::generate()->public_key());
}

// Waits until the started node lists its listening address and returns it.
inline std::string listening_address(const TavrixConnectNode& node) {
  std::string address;
  eventually([&] {
    const auto addrs = node.describe_peers().listening_addrs;
    if (!addrs.empty()) address = addrs.front();
    return !address.empty();
  });
  return address;
}

inline std::optional<DiscoveredPeer> table_entry(const TavrixConnectNode& node,
                                                 const std::string& peer_id) {
  return node.peers()->with([&](const PeerTable& table) -> std::optional<DiscoveredPeer> {
    auto it = table.find(peer_id);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

// A UDP socket bound to the mDNS port beside the node, in the group on loopback.
class MdnsProbe {
 public:
  MdnsProbe() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("the probe has no socket");
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(mdns::kPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("the probe cannot bind the mDNS port");
    }
    ip_mreqn group{};
    group.imr_multiaddr.s_addr = htonl(0xE00000FB);
    group.imr_ifindex = 1;  // lo
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group));
  }
  ~MdnsProbe() { ::close(fd_); }
  MdnsProbe(const MdnsProbe&) = delete;
  MdnsProbe& operator=(const MdnsProbe&) = delete;

  void send(const base::Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mdns::kPort);
    to.sin_addr.s_addr = htonl(0xE00000FB);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  void send(const mdns::Packet& packet) const { send(mdns::build_packet(packet)); }

  // The first packet received within `timeout` that `match` accepts.
  std::optional<mdns::Packet> receive(const std::function<bool(const mdns::Packet&)>& match,
                                      std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      auto packet = mdns::parse_packet(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
      if (packet && match(*packet)) return packet;
    }
  }

 private:
  int fd_ = -1;
};

// A response announcing `strings` under the instance name `instance`.
inline mdns::Packet announcement(const std::string& instance, std::vector<std::string> strings,
                                 std::uint32_t ttl = 120) {
  mdns::Packet packet;
  packet.response = true;
  const std::string name = instance + "._p2p._udp.local";
  packet.answers.push_back(
      {std::string(mdns::kServiceName), mdns::kTypePtr, mdns::kClassIn, ttl, name, {}});
  packet.additionals.push_back({name, mdns::kTypeTxt, mdns::kClassIn, ttl, {}, std::move(strings)});
  return packet;
}

inline std::string dnsaddr(const std::string& address, const PeerId& peer) {
  return "dnsaddr=" + address + "/p2p/" + peer.to_base58();
}

}  // namespace tavrix::connect::testing
