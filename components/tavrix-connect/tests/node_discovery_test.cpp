// mDNS discovery of running nodes in the test's own network namespace: two nodes finding each
// other, answers to queries, crafted and hostile answers from a plain socket, expiry and the
// table's bound. Runs through tests/netns-run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_test_support.hpp"

namespace tavrix::connect::testing {
namespace {

using ::testing::MatchesRegex;

TEST(NodeDiscovery, TwoNodesFindEachOtherAndExchangeANote) {
  auto a = make_node();
  auto b = make_node();
  ASSERT_TRUE(a->start_connect_node(0));
  ASSERT_TRUE(b->start_connect_node(0));
  const std::string a_address = listening_address(*a);
  const std::string b_address = listening_address(*b);
  const std::string a_id = a->local_peer_id().to_base58();
  const std::string b_id = b->local_peer_id().to_base58();

  ASSERT_TRUE(eventually([&] { return table_entry(*a, b_id) && table_entry(*b, a_id); }));
  const DiscoveredPeer seen = *table_entry(*a, b_id);
  EXPECT_EQ(seen.peer_id, b_id);
  EXPECT_EQ(seen.multiaddr, b_address);
  EXPECT_EQ(seen.device_name, "Tavrix-Peer-12D3KooW");
  EXPECT_THAT(seen.discovered_at, MatchesRegex("[0-9-]{10}T[0-9:]{8}(\\.[0-9]+)?\\+00:00"));
  EXPECT_TRUE(seen.verified_noise);
  EXPECT_EQ(table_entry(*b, a_id)->multiaddr, a_address);
  EXPECT_EQ(a->describe_peers().discovered_peers.size(), 1U);  // not itself

  // The discovered address is where the note goes.
  auto sent = a->send_direct_payload(b_id, "sync_note", R"({"note":"hi"})");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(eventually([&] { return !b->describe_peers().message_log.empty(); }));
  EXPECT_EQ(b->describe_peers().message_log, std::vector<P2PMessageEnvelope>{*sent});
  EXPECT_EQ(a->describe_peers().message_log, std::vector<P2PMessageEnvelope>{*sent});
}

TEST(NodeDiscovery, AnswersQueriesWithItsAddressesUnderARandomName) {
  MdnsProbe probe;
  auto node = make_node();
  ASSERT_TRUE(node->start_connect_node(0));
  const std::string address = listening_address(*node);
  // The node's own query comes first, at once.
  ASSERT_TRUE(probe.receive([](const mdns::Packet& p) { return mdns::asks_for_peers(p); }));

  probe.send(mdns::peer_query());
  const auto answer = probe.receive([](const mdns::Packet& p) { return p.response; });
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->answers.size(), 1U);
  const mdns::Record& ptr = answer->answers[0];
  EXPECT_EQ(ptr.name, "_p2p._udp.local");
  EXPECT_EQ(ptr.ttl, 360U);
  EXPECT_THAT(ptr.ptr, MatchesRegex("[a-z0-9]{32,63}\\._p2p\\._udp\\.local"));
  ASSERT_EQ(answer->additionals.size(), 1U);
  EXPECT_EQ(answer->additionals[0].name, ptr.ptr);
  EXPECT_EQ(answer->additionals[0].ttl, 360U);
  EXPECT_EQ(answer->additionals[0].txt,
            std::vector<std::string>{dnsaddr(address, node->local_peer_id())});
}

TEST(NodeDiscovery, CraftedAnswersUpdateTheTableAndExpire) {
  MdnsProbe probe;
  auto node = make_node();
  ASSERT_TRUE(node->start_connect_node(0));
  listening_address(*node);

  // One peer at two addresses: one entry, with the second.
  const PeerId twice = new_peer_id();
  probe.send(announcement("twice", {dnsaddr("/ip4/10.1.0.1/tcp/4001", twice),
                                    dnsaddr("/ip4/10.1.0.2/tcp/4002", twice)}));
  ASSERT_TRUE(eventually([&] { return table_entry(*node, twice.to_base58()).has_value(); }));
  EXPECT_EQ(table_entry(*node, twice.to_base58())->multiaddr, "/ip4/10.1.0.2/tcp/4002");

  // An answer that lives two seconds goes when it runs out; the other stays.
  const PeerId brief = new_peer_id();
  probe.send(announcement("brief", {dnsaddr("/ip4/10.1.0.3/tcp/4003", brief)}, 2));
  ASSERT_TRUE(eventually([&] { return table_entry(*node, brief.to_base58()).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !table_entry(*node, brief.to_base58()); }, 5s));
  EXPECT_TRUE(table_entry(*node, twice.to_base58()));
  // A goodbye (time to live 0) removes at once.
  probe.send(announcement("twice", {dnsaddr("/ip4/10.1.0.2/tcp/4002", twice)}, 0));
  EXPECT_TRUE(eventually([&] { return !table_entry(*node, twice.to_base58()); }));
}

TEST(NodeDiscovery, HostilePacketsChangeNothing) {
  MdnsProbe probe;
  auto node = make_node();
  ASSERT_TRUE(node->start_connect_node(0));
  listening_address(*node);
  const PeerId peer = new_peer_id();
  const PeerId other = new_peer_id();

  const base::Bytes valid =
      mdns::build_packet(announcement("x", {dnsaddr("/ip4/10.2.0.1/tcp/1", peer)}));
  base::Bytes truncated(valid.begin(), valid.end() - 3);
  base::Bytes loop = {0,  0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,    0xC0,
                      12, 0, 12,   0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 12};
  base::Bytes oversized = valid;
  oversized.resize(9001, 0);
  const std::vector<base::Bytes> hostile = {
      truncated,
      loop,
      oversized,
      mdns::build_packet(announcement(
          "x", {dnsaddr("/ip4/10.2.0.1/tcp/1", peer), dnsaddr("/ip4/10.2.0.2/tcp/2", other)})),
      mdns::build_packet(announcement(
          "x", {dnsaddr("/ip4/10.2.0.1/udp/1", peer), dnsaddr("/ip6/::1/tcp/1", peer)})),
      mdns::build_packet(
          announcement("x", {dnsaddr("/ip4/10.2.0.1/tcp/1", node->local_peer_id())})),
  };
  for (const auto& bytes : hostile) probe.send(bytes);
  // A valid answer sent after them is still read, and it is the only change.
  const PeerId later = new_peer_id();
  probe.send(announcement("later", {dnsaddr("/ip4/10.2.0.9/tcp/9", later)}));
  ASSERT_TRUE(eventually([&] { return table_entry(*node, later.to_base58()).has_value(); }));
  EXPECT_EQ(node->describe_peers().discovered_peers.size(), 1U);
  EXPECT_TRUE(node->node_running()->get());
}

TEST(NodeDiscovery, TheTableKeepsTheNewestPeers) {
  MdnsProbe probe;
  auto node = make_node();
  ASSERT_TRUE(node->start_connect_node(0));
  listening_address(*node);
  std::vector<PeerId> peers;
  for (std::size_t i = 0; i <= kMaxPeers; ++i) {
    peers.push_back(new_peer_id());
    probe.send(
        announcement("p" + std::to_string(i), {dnsaddr("/ip4/10.3.0.1/tcp/1", peers.back())}));
    // One at a time, so that none is lost to a full socket buffer.
    ASSERT_TRUE(
        eventually([&] { return table_entry(*node, peers.back().to_base58()).has_value(); }));
  }
  EXPECT_EQ(node->describe_peers().discovered_peers.size(), kMaxPeers);
  EXPECT_FALSE(table_entry(*node, peers[0].to_base58()));
}

}  // namespace
}  // namespace tavrix::connect::testing
