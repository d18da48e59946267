// A running node in the test's own network namespace: start and stop, the event loop's end,
// sending envelopes and accepting them. Runs through tests/netns-run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "connect_test_support.hpp"
#include "node_loop.hpp"
#include "node_test_support.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/connect/base58.hpp"
#include "tavrix/testing/scoped_thread.hpp"

namespace tavrix::connect::testing {
namespace {

using ::testing::MatchesRegex;

// Tests the life of a running node, the rules for what it sends and accepts, and two parts it
// rests on. A start gives one event loop, a true running flag and a command channel that sends go
// through; a stop takes the loop and addresses away but keeps peers and log. Most tests start a
// node on a port picked by the system and read its state through describe_peers and live_loops.
// The last two use the log function and the command channel directly, with no node.
TEST(NodeRun, StartsOnceStopsKeepingPeersAndLogAndStartsAgain) {
  auto node = make_node();
  ASSERT_TRUE(node->start_connect_node(0));
  const std::string first = listening_address(*node);
  EXPECT_THAT(first, MatchesRegex("/ip4/127\\.0\\.0\\.1/tcp/[1-9][0-9]*"));
  // A second start changes nothing; the address is listed once.
  ASSERT_TRUE(node->start_connect_node(0));
  EXPECT_EQ(node->live_loops(), 1U);
  EXPECT_TRUE(node->describe_peers().node_running);
  EXPECT_EQ(node->describe_peers().listening_addrs, std::vector<std::string>{first});

  // A peer nobody has discovered: the send succeeds and is logged, nothing more is heard.
  const std::string target = new_peer_id().to_base58();
  ASSERT_TRUE(node->send_direct_payload(target, "sync_note", "{}"));
  // Put straight into the table so that there is a peer to survive the stop, without waiting for
  // discovery.
  node->peers()->with([](PeerTable& t) { t.emplace("p", DiscoveredPeer{.peer_id = "p"}); });

  node->stop_connect_node();
  EXPECT_EQ(node->live_loops(), 0U);
  ConnectStatus stopped = node->describe_peers();
  EXPECT_FALSE(stopped.node_running);
  EXPECT_TRUE(stopped.listening_addrs.empty());
  EXPECT_EQ(stopped.discovered_peers.size(), 1U);
  EXPECT_EQ(stopped.message_log.size(), 1U);
  auto closed = node->send_direct_payload(target, "sync_note", "{}");
  ASSERT_FALSE(closed);
  // A node that has run and stopped reports a closed channel, while one that was never started
  // reports P2PDisabled. The refused send adds nothing to the log, as the next line checks.
  EXPECT_EQ(closed.error().message(), "Peer error: channel closed");
  EXPECT_EQ(node->describe_peers().message_log.size(), 1U);

  ASSERT_TRUE(node->start_connect_node(0));
  const std::string second = listening_address(*node);
  EXPECT_THAT(second, MatchesRegex("/ip4/127\\.0\\.0\\.1/tcp/[1-9][0-9]*"));
  EXPECT_TRUE(node->send_direct_payload(target, "sync_note", "{}"));
  // One entry from before the stop and one from after, so a restart goes on with the same log.
  EXPECT_EQ(node->describe_peers().message_log.size(), 2U);
}

TEST(NodeRun, ALoopEndsWhenItsStopSenderGoesUnsent) {
  auto node = make_node();
  ASSERT_TRUE(node->start_connect_node(0));
  listening_address(*node);
  // Replacing the sender destroys it with no stop signal sent. The loop must take that as a reason
  // to end, or it would run on with nobody able to stop it.
  node->stop_tx()->replace(std::nullopt);
  // The loop ends by itself here and no call waits for it, so the test polls.
  EXPECT_TRUE(eventually([&] { return node->live_loops() == 0; }));
  EXPECT_FALSE(node->node_running()->get());
  auto sent = node->send_direct_payload(new_peer_id().to_base58(), "sync_note", "{}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Peer error: channel closed");
  // The next start runs a new loop.
  ASSERT_TRUE(node->start_connect_node(0));
  EXPECT_TRUE(node->node_running()->get());
  EXPECT_EQ(node->live_loops(), 1U);
}

TEST(NodeRun, StartsAndStopsFromManyThreadsLeaveOneLoopAndATruthfulFlag) {
  auto node = make_node();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Seeded by thread number, so each thread makes the same choices in every run and only the
      // interleaving differs.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 6; ++i) {
        if (random() % 2 == 0) {
          (void)node->start_connect_node(0);
        } else {
          node->stop_connect_node();
        }
        // Checked in the middle of the race: even while others start and stop, there may not be a
        // second loop for a moment.
        EXPECT_LE(node->live_loops(), 1U);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const bool running = node->node_running()->get();
  // With all threads joined nothing changes any more, so the flag and the loop count must agree,
  // whichever call came last.
  EXPECT_EQ(node->live_loops(), running ? 1U : 0U);
  ASSERT_TRUE(node->start_connect_node(0));
  EXPECT_EQ(node->live_loops(), 1U);
  EXPECT_TRUE(node->send_direct_payload(new_peer_id().to_base58(), "sync_note", "{}"));
}

TEST(NodeRun, AFailedStartTouchesNoCell) {
  const auto untouched = [](TavrixConnectNode& node) {
    // Every field but the peer id must still have its default value, so this also covers the
    // running flag, addresses, peers and log.
    EXPECT_EQ(node.describe_peers(),
              ConnectStatus{.local_peer_id = node.local_peer_id().to_base58()});
    EXPECT_FALSE(node.command_tx()->get().has_value());
    EXPECT_FALSE(node.stop_tx()->lock()->has_value());
    EXPECT_EQ(node.live_loops(), 0U);
  };
  // The TCP port taken by someone else's listener.
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  // Address and port are zero, so the system picks a free port on all interfaces. getsockname then
  // reads back which one, for the node to collide with.
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  ASSERT_EQ(::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  auto node = make_node();
  auto taken = node->start_connect_node(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Peer error: cannot bind /ip4/0.0.0.0/tcp/" +
                                         std::to_string(port) + ": Address already in use");
  untouched(*node);
  ::close(tcp);

  // The discovery port held by a socket that does not share it.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in mdns_address{};
  mdns_address.sin_family = AF_INET;
  mdns_address.sin_port = htons(mdns::kPort);
  // Bound without any reuse option, so a later bind to this port fails even if that socket asks to
  // share it.
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&mdns_address), sizeof(mdns_address)), 0);
  // The TCP port is no obstacle this time; the start fails at discovery, and it still must leave
  // every cell as it was.
  auto blocked = node->start_connect_node(0);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "Peer error: failed to build behaviour: cannot bind 0.0.0.0:5353: Address already in "
            "use");
  untouched(*node);
  ::close(udp);
  // The same node starts once the port is free, so two failed starts have left nothing in its way.
  EXPECT_TRUE(node->start_connect_node(0));
}

TEST(NodeRun, SendRefusesBadIdsAndOversizedPayloadsAndLogsWhatItQueues) {
  auto node = make_node();
  const std::string target = new_peer_id().to_base58();
  auto disabled = node->send_direct_payload(target, "sync_note", "{}");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().kind(), ConnectNodeError::Kind::P2PDisabled);

  ASSERT_TRUE(node->start_connect_node(0));
  // Base58 that is no multihash: a 43-byte inline key, a SHA-256 multihash with a byte more.
  base::Bytes long_inline = {0x00, 43};
  // Two head bytes and the 43 announced make 45, so the multihash is complete and only its length
  // is at fault.
  long_inline.resize(45, 1);
  base::Bytes sha_extra = {0x12, 32};
  // A SHA-256 multihash takes 2 + 32 = 34 bytes; the 35th is the extra one.
  sha_extra.resize(35, 1);
  // Spaces, '0', 'O', 'I' and 'l' are not in the Base58 alphabet, so a valid id with a space after
  // it is refused, not trimmed. "2g" is valid Base58, but 1 * 58 + 39 = 97 is a single byte, too
  // short for a multihash.
  for (const std::string& bad :
       {std::string(), std::string("a b"), std::string("0OIl"), base58_encode(long_inline),
        base58_encode(sha_extra), target + " ", std::string("2g")}) {
    auto refused = node->send_direct_payload(bad, "sync_note", "{}");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "Peer error: Invalid peer ID format") << bad;
  }

  // The encoded request may take 1 MiB at most, headers and the other fields included.
  auto too_large =
      node->send_direct_payload(target, "sync_note", std::string(SyncCodec::kRequestLimit, 'a'));
  ASSERT_FALSE(too_large);
  // The payload alone is exactly 1048576 bytes, so the other fields push it over. The pattern
  // allows 124 to 423 bytes for them, which is why a payload 1000 bytes below the limit fits.
  EXPECT_THAT(too_large.error().message(),
              MatchesRegex("Peer error: payload too large: 1048[7-9][0-9][0-9] bytes \\(limit "
                           "1048576\\)"));
  EXPECT_TRUE(node->describe_peers().message_log.empty());
  const std::string fits(SyncCodec::kRequestLimit - 1000, 'a');
  ASSERT_TRUE(node->send_direct_payload(target, "sync_note", fits));
  // Empties the log, so that the comparison at the end sees only the next envelope.
  node->message_log()->replace({});

  const std::string payload = R"({"note":"héllo \"you\""})";
  auto sent = node->send_direct_payload(target, "sync_note", payload);
  ASSERT_TRUE(sent) << sent.error().message();
  // The form of a random UUID: version digit 4, and 8, 9, a or b at the start of the fourth group.
  EXPECT_THAT(sent->id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                     "[0-9a-f]{12}"));
  EXPECT_EQ(sent->from_peer, node->local_peer_id().to_base58());
  EXPECT_EQ(sent->to_peer, target);
  EXPECT_EQ(sent->kind, "sync_note");
  EXPECT_EQ(sent->payload_json, payload);
  // The digest covers the payload's bytes just as the caller passed them, with the non-ASCII
  // letter as UTF-8.
  EXPECT_EQ(sent->sha256_digest,
            base::sha256_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size())));
  EXPECT_THAT(sent->sent_at, MatchesRegex("[0-9-]{10}T[0-9:]{8}(\\.[0-9]+)?\\+00:00"));
  EXPECT_EQ(node->describe_peers().message_log, std::vector<P2PMessageEnvelope>{*sent});
}

TEST(NodeRun, AcceptsOnlyEnvelopesFromTheAuthenticatedPeerAddressedToIt) {
  auto node = make_node();
  ASSERT_TRUE(node->start_connect_node(0));
  const std::string address = listening_address(*node);
  const PeerId us = node->local_peer_id();
  TestNode peer;
  // The peer is told the address directly, so the test need not wait for discovery before it
  // sends.
  ASSERT_TRUE(peer.io().call([&] { return peer.swarm().add_address(us, address); }));
  const std::string them = peer.id().to_base58();
  const std::string stranger = new_peer_id().to_base58();

  struct Case {
    const char* name;
    P2PMessageEnvelope envelope;
    bool accepted;
  };
  P2PMessageEnvelope bad_digest = sample_envelope("bad-digest", them, us.to_base58());
  // A digest of the right length that cannot match. The envelope is still accepted, since
  // acceptance rests on the sender and recipient ids.
  bad_digest.sha256_digest = std::string(64, '0');
  const Case cases[] = {
      {"its own id", sample_envelope("own", them, us.to_base58()), true},
      {"a digest that does not match", bad_digest, true},
      {"a forged sender", sample_envelope("forged", stranger, us.to_base58()), false},
      {"another recipient", sample_envelope("elsewhere", them, stranger), false},
      {"empty peers", sample_envelope("empty", "", ""), false},
  };
  std::vector<P2PMessageEnvelope> logged;
  for (const auto& c : cases) {
    const RequestId id = peer.send(us, {c.envelope});
    // Waiting for this request's id keeps an answer to an earlier case from being taken for this
    // one.
    auto response = peer.wait_for<InboundResponse>(
        [&](const InboundResponse& r) { return r.request_id == id; });
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->response.accepted, c.accepted) << c.name;
    EXPECT_EQ(response->response.ack_message, c.accepted ? kDeliveredAck : kRejectedAck) << c.name;
    if (c.accepted) logged.push_back(c.envelope);
    EXPECT_EQ(node->describe_peers().message_log, logged) << c.name;
  }
}

TEST(NodeRun, TheLogKeepsTheNewestWithinItsBounds) {
  std::vector<P2PMessageEnvelope> log;
  // Ids 0 to 509 go in and the bound is 500, so the oldest ten are dropped and 10 becomes the
  // first.
  for (int i = 0; i < 510; ++i) append_to_log(log, sample_envelope(std::to_string(i)));
  ASSERT_EQ(log.size(), kMaxLoggedEnvelopes);
  EXPECT_EQ(log.front().id, "10");
  EXPECT_EQ(log.back().id, "509");

  // Envelopes of 1 MiB each: at most eight fit into 8 MiB with the other fields.
  std::vector<P2PMessageEnvelope> big;
  for (int i = 0; i < 10; ++i) {
    P2PMessageEnvelope e = sample_envelope(std::to_string(i));
    e.payload_json.assign(1024 * 1024, 'x');
    append_to_log(big, std::move(e));
  }
  // Eight payloads alone fill the 8 MiB, and their other fields take them over it. The three
  // oldest go, which leaves ids 3 to 9.
  ASSERT_EQ(big.size(), 7U);
  EXPECT_EQ(big.back().id, "9");
}

TEST(NodeRun, TheCommandChannelHoldsThirtyTwoAndFailsOnceClosed) {
  std::atomic<int> wakes = 0;
  detail::CommandChannel channel([&] { ++wakes; });
  const PeerId peer = new_peer_id();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(channel.send(peer, {sample_envelope("x")}));
  // Each queued request wakes the receiver once, even when others are already waiting.
  EXPECT_EQ(wakes, 32);
  std::atomic<bool> done = false;
  // The 33rd send blocks until there is room. The second callable closes the channel, which also
  // releases a blocked send.
  tavrix::testing::ScopedThread waiting(
      [&] {
        EXPECT_TRUE(channel.send(peer, {sample_envelope("33")}));
        done = true;
      },
      [&] { channel.close(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);  // no room yet
  // Taking one request frees one place; the waiting send fills it, and the channel is full again
  // for the next step.
  ASSERT_TRUE(channel.try_receive());
  waiting.join();
  EXPECT_TRUE(done);

  // The channel is full, so this send waits until close ends it with a failure. If the thread gets
  // going only after close, the result is the same.
  std::thread blocked([&] { EXPECT_FALSE(channel.send(peer, {sample_envelope("34")})); });
  std::this_thread::sleep_for(20ms);
  channel.close();
  blocked.join();
  EXPECT_FALSE(channel.try_receive());  // queued requests are dropped
}

}  // namespace
}  // namespace tavrix::connect::testing
