// The companion link through the dispatcher on a real core: p2p_send_note's answers and errors,
// and the node's status in the snapshot. Runs through tests/netns-run (it switches to p2p).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/connect/base58.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/testing/private_network.hpp"
#include "tavrix/testing/processes.hpp"

namespace tavrix::desktop::testing {
namespace {

using ::testing::MatchesRegex;

class PeerCommandsTest : public CoreCommandTest {
 protected:
  std::string note_to(const std::string& peer, const std::string& note = "n") {
    return call("p2p_send_note", base::Json{{"peerId", peer}, {"note", note}}.dump());
  }
};

std::string some_peer() {
  return connect::PeerId::from_public_key(connect::Ed25519Keypair::generate()->public_key())
      .to_base58();
}

TEST_F(PeerCommandsTest, ANeverStartedNodeReportsItselfAndRefusesNotes) {
  const base::Json status = call_ok("get_snapshot")["connect"];
  EXPECT_THAT(status["local_peer_id"].get<std::string>(),
              MatchesRegex("12D3KooW[1-9A-HJ-NP-Za-km-z]{44}"));
  EXPECT_EQ(status["listening_addrs"], base::Json::array());
  EXPECT_EQ(status["node_running"], false);
  EXPECT_EQ(status["discovered_peers"], base::Json::array());
  EXPECT_EQ(status["message_log"], base::Json::array());

  const base::Bytes not_a_multihash = {0x13, 0x02, 0xaa, 0xbb};
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("0OIl"),
                                 connect::base58_encode(not_a_multihash)}) {
    EXPECT_EQ(note_to(bad), "error Connect error: Peer error: Invalid peer ID format") << bad;
  }
  // Whatever the mode, a node never started has no channel to send on.
  call_ok("set_operating_mode", R"({"mode":"online"})");
  EXPECT_EQ(note_to(some_peer()), "error Connect error: P2P disabled unless OperatingMode is P2P");
}

TEST_F(PeerCommandsTest, NotesGoOutWhileTheNodeRunsAndFailOnceItStopped) {
  base::Json running = call_ok("set_operating_mode", R"({"mode":"p2p"})")["connect"];
  EXPECT_EQ(running["node_running"], true);
  // The node's loop reports its listening address once the socket is bound, which may come just
  // after the switch has answered.
  tavrix::testing::eventually([&] {
    if (running["listening_addrs"].empty()) running = call_ok("get_snapshot")["connect"];
    return !running["listening_addrs"].empty();
  });
  ASSERT_EQ(running["listening_addrs"].size(), 1U);
  EXPECT_THAT(running["listening_addrs"][0].get<std::string>(),
              MatchesRegex("/ip4/127\\.0\\.0\\.1/tcp/[0-9]+"));

  const std::string peer = some_peer();
  const std::string note = "say \"hi\"\nnaïve ✓\t\x01";
  const std::string answer = note_to(peer, note);
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const base::Json envelope = base::Json::parse(answer.substr(3));
  const std::string payload = envelope["payload_json"];
  EXPECT_THAT(payload,
              MatchesRegex("\\{\"note\":\"say \\\\\"hi\\\\\"\\\\nnaïve ✓\\\\t\\\\u0001\","
                           "\"timestamp\":\"[0-9-]{10}T[0-9:]{8}(\\.[0-9]+)?\\+00:00\"\\}"));
  EXPECT_EQ(envelope["sha256_digest"],
            base::sha256_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size())));
  EXPECT_EQ(envelope["to_peer"], peer);
  EXPECT_EQ(envelope["from_peer"], running["local_peer_id"]);
  EXPECT_EQ(envelope["kind"], "sync_note");
  // The answer is the envelope in its own form, keys in field order.
  EXPECT_THAT(answer, MatchesRegex("ok \\{\"id\":\"[-0-9a-f]{36}\",\"from_peer\":.*,\"to_peer\":.*,"
                                   "\"kind\":\"sync_note\",\"payload_json\":.*,"
                                   "\"sha256_digest\":\"[0-9a-f]{64}\",\"sent_at\":\".*\"\\}"));
  EXPECT_EQ(call_ok("get_snapshot")["connect"]["message_log"], base::Json::array({envelope}));

  call_ok("set_operating_mode", R"({"mode":"offline"})");
  EXPECT_EQ(note_to(peer), "error Connect error: Peer error: channel closed");
  EXPECT_EQ(call_ok("get_snapshot")["connect"]["message_log"].size(), 1U);
}

}  // namespace
}  // namespace tavrix::desktop::testing
