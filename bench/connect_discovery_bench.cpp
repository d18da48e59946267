// Companion link node: how long a second node takes to be discovered, and describe_peers with
// the message log and the peer table at their caps. Run by connect_discovery.sh inside a network
// namespace of its own (mDNS on loopback only). Beside each figure, its floor in this run:
//   BM_BareMdnsExchange   a query and a prebuilt answer between two plain sockets on the mDNS
//                         port (what the network itself costs)
//   BM_NodeStart          start_connect_node until the listening address is listed (the stack)
//   BM_PlainCopyAtCaps    copying the same status record without the node: the copy itself,
//                         with the allocator's work (8 MiB of new strings each time)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "mdns_discovery.hpp"
#include "mdns_packet.hpp"
#include "tavrix/connect/tavrix_connect_node.hpp"

namespace tavrix::connect {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TavrixConnectNode> new_node() {
  return std::make_unique<TavrixConnectNode>(Ed25519Keypair::generate().value());
}

bool has_peer(const TavrixConnectNode& node, const std::string& id) {
  return node.peers()->with([&](const PeerTable& table) { return table.contains(id); });
}

// Spins (with short sleeps) until `ready` holds; false after 10 s.
template <typename F>
bool wait_until(F ready) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool in_private_network() {
  return std::getenv("TAVRIX_NETNS") != nullptr;
}

void BM_DiscoveryOfASecondNode(benchmark::State& state) {
  if (!in_private_network()) return state.SkipWithError("run through tests/netns-run");
  auto first = new_node();
  if (!first->start_connect_node(0)) return state.SkipWithError("first node did not start");
  const std::string first_id = first->local_peer_id().to_base58();
  for (auto _ : state) {
    auto second = new_node();
    const std::string second_id = second->local_peer_id().to_base58();
    const auto start = Clock::now();
    if (!second->start_connect_node(0)) return state.SkipWithError("second node did not start");
    if (!wait_until([&] { return has_peer(*first, second_id) && has_peer(*second, first_id); })) {
      return state.SkipWithError("the nodes did not find each other within 10 s");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_DiscoveryOfASecondNode)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_NodeStart(benchmark::State& state) {
  if (!in_private_network()) return state.SkipWithError("run through tests/netns-run");
  for (auto _ : state) {
    auto node = new_node();
    const auto start = Clock::now();
    if (!node->start_connect_node(0)) return state.SkipWithError("the node did not start");
    if (!wait_until([&] { return !node->describe_peers().listening_addrs.empty(); })) {
      return state.SkipWithError("no listening address");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_NodeStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A plain socket on the mDNS port in the group on loopback; -1 when it cannot be set up.
int mdns_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mdns::kPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  ip_mreqn group{};
  group.imr_multiaddr.s_addr = htonl(0xE00000FB);
  group.imr_ifindex = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group));
  return fd;
}

void to_group(int fd, const base::Bytes& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(mdns::kPort);
  to.sin_addr.s_addr = htonl(0xE00000FB);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Reads packets until one that `match` accepts arrives; false after 2 s.
template <typename F>
bool read_until(int fd, F match) {
  std::vector<std::uint8_t> buffer(65536);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    auto packet = mdns::parse_packet(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    if (packet && match(*packet)) return true;
  }
  return false;
}

void BM_BareMdnsExchange(benchmark::State& state) {
  if (!in_private_network()) return state.SkipWithError("run through tests/netns-run");
  const PeerId peer = PeerId::from_public_key(Ed25519Keypair::generate()->public_key());
  const base::Bytes query = mdns::build_packet(mdns::peer_query());
  const base::Bytes answer = mdns::build_packet(
      mdns::answer_for(mdns::random_peer_name(), {"/ip4/127.0.0.1/tcp/4001"}, peer, 360));
  const int asker = mdns_socket();
  const int answerer = mdns_socket();
  if (asker < 0 || answerer < 0) return state.SkipWithError("no socket on the mDNS port");
  std::atomic<bool> done = false;
  std::thread responder([&] {
    while (!done) {
      if (read_until(answerer, [](const mdns::Packet& p) { return mdns::asks_for_peers(p); })) {
        to_group(answerer, answer);
      }
    }
  });
  for (auto _ : state) {
    const auto start = Clock::now();
    to_group(asker, query);
    if (!read_until(asker, [](const mdns::Packet& p) { return p.response; })) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  done = true;
  to_group(asker, query);  // wakes the responder
  responder.join();
  ::close(asker);
  ::close(answerer);
}
BENCHMARK(BM_BareMdnsExchange)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A log of envelopes as large as its bounds allow, and a full table.
void fill_to_caps(TavrixConnectNode& node) {
  const std::string from = node.local_peer_id().to_base58();
  const std::size_t per_envelope = kMaxLogText / kMaxLoggedEnvelopes - 300;
  node.message_log()->with([&](std::vector<P2PMessageEnvelope>& log) {
    for (std::size_t i = 0; i < kMaxLoggedEnvelopes; ++i) {
      append_to_log(log, P2PMessageEnvelope{std::string(36, 'a'), from, from, "sync_note",
                                            std::string(per_envelope, 'x'), std::string(64, 'f'),
                                            "2025-01-01T00:00:00.123+00:00"});
    }
  });
  node.peers()->with([&](PeerTable& table) {
    for (std::size_t i = 0; i < kMaxPeers; ++i) {
      std::string id =
          PeerId::from_public_key(Ed25519Keypair::generate()->public_key()).to_base58();
      table[id] = DiscoveredPeer{id, "/ip4/192.168.1.20/tcp/51234", device_name_for(id),
                                 "2025-01-01T00:00:00.123+00:00", true};
    }
  });
}

void BM_DescribePeersAtCaps(benchmark::State& state) {
  auto node = new_node();
  fill_to_caps(*node);
  const ConnectStatus status = node->describe_peers();
  if (status.message_log.size() != kMaxLoggedEnvelopes ||
      status.discovered_peers.size() != kMaxPeers) {
    return state.SkipWithError("the caps were not reached");
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    ConnectStatus copy = node->describe_peers();
    benchmark::DoNotOptimize(copy);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_DescribePeersAtCaps)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_PlainCopyAtCaps(benchmark::State& state) {
  auto node = new_node();
  fill_to_caps(*node);
  const ConnectStatus record = node->describe_peers();
  for (auto _ : state) {
    const auto start = Clock::now();
    ConnectStatus copy = record;
    benchmark::DoNotOptimize(copy);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_PlainCopyAtCaps)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrix::connect
