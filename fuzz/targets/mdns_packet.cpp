// mDNS packets from anyone on the local network: the packet reader and what discovery takes
// from a packet. A packet that reads stays within the reader's limits (size, record count, name
// length) and, written again, reads back to the same packet; every announcement found names a
// peer other than ours with an /ip4/.../tcp/... address, at most one peer per PTR answer.

#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_support.hpp"
#include "mdns_discovery.hpp"
#include "mdns_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mdns = tavrix::connect::mdns;
  static const tavrix::connect::PeerId own = tavrix::connect::PeerId::from_public_key(
      tavrix::connect::Ed25519Keypair::generate()->public_key());

  const auto packet = mdns::parse_packet(tavrix::base::ByteView(data, size));
  if (!packet) return 0;
  FUZZ_CHECK(size <= mdns::kMaxPacket, "packet over the size limit was read");
  const std::size_t records = packet->questions.size() + packet->answers.size() +
                              packet->authorities.size() + packet->additionals.size();
  FUZZ_CHECK(records <= mdns::kMaxRecords, "too many records were read");
  for (const auto& q : packet->questions) {
    FUZZ_CHECK(q.name.size() < mdns::kMaxNameLength, "name over the limit");
  }

  // Written again without compression, the same packet reads back (when it still fits).
  const auto written = mdns::build_packet(*packet);
  if (written.size() <= mdns::kMaxPacket) {
    const auto again = mdns::parse_packet(written);
    FUZZ_CHECK(again && *again == *packet, "packet does not survive a round trip");
  }

  const auto found = mdns::read_announcements(*packet, own);
  std::set<std::string> peers;
  for (const auto& one : found) {
    FUZZ_CHECK(one.peer != own, "our own id was announced to us");
    FUZZ_CHECK(!one.address.peer.has_value(), "address kept its /p2p/ part");
    peers.insert(one.peer.to_base58());
  }
  std::size_t ptrs = 0;
  for (const auto& answer : packet->answers) ptrs += answer.type == mdns::kTypePtr ? 1 : 0;
  FUZZ_CHECK(peers.size() <= ptrs, "more peers than PTR answers");
  (void)mdns::asks_for_peers(*packet);
  return 0;
}
