// Our node beside a js-libp2p node with @libp2p/mdns, in the test's own network namespace:
// discovery both ways, envelopes both ways with the acceptance rules, and the identity file read
// by js. Runs through tests/netns-run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "connect_test_support.hpp"
#include "node_test_support.hpp"
#include "tavrix/connect/identity_file.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::connect::testing {
namespace {

// Checks that our node and a js-libp2p peer work together over real sockets. The fixture starts
// our node on a port picked by the system and keeps its address. discover_both_ways then waits
// until js reports that address and our table holds the js one. Both fixture tests call it first,
// then look at the node's status or pass envelopes each way. A separate test lets js read an
// identity file that our code wrote.
class JsMdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_->start_connect_node(0));
    address_ = listening_address(*node_);
    ASSERT_FALSE(address_.empty());
  }

  // Waits until both sides have found each other.
  void discover_both_ways() {
    const std::string ours = node_->local_peer_id().to_base58();
    // Events about other ids are skipped until ours comes. An empty result means the wait ran out;
    // it ends the loop and fails the assertion below.
    auto seen = js_.wait_for("discovered", 10s);
    while (seen && seen->at("id") != ours) seen = js_.wait_for("discovered", 10s);
    ASSERT_TRUE(seen) << "js did not find our node";
    EXPECT_NE(std::find(seen->at("addrs").begin(), seen->at("addrs").end(), address_),
              seen->at("addrs").end())
        << seen->dump();
    ASSERT_TRUE(eventually([&] { return table_entry(*node_, js_.peer_id()).has_value(); }))
        << "our node did not find js";
    EXPECT_EQ(table_entry(*node_, js_.peer_id())->multiaddr, js_.tcp_address());
  }

  // js sends an envelope to our node and returns the response it got.
  nlohmann::json js_sends(const P2PMessageEnvelope& envelope) {
    js_.send({{"op", "request"},
              {"id", envelope.id},
              {"addr", address_ + "/p2p/" + node_->local_peer_id().to_base58()},
              {"envelope", envelope_json(envelope)}});
    auto response = js_.wait_for("response");
    // When js reports nothing in time, the caller gets a null value, which differs from the
    // expected object and fails its comparison without a throw.
    return response ? response->at("response") : nlohmann::json();
  }

  // Members are built in this order and destroyed in reverse, so js exists before our node does
  // and outlives it.
  JsPeer js_{std::vector<std::string>{"--mdns"}};
  std::unique_ptr<TavrixConnectNode> node_ = make_node();
  std::string address_;
};

TEST_F(JsMdnsTest, OurNodeAndJsFindEachOther) {
  discover_both_ways();
  EXPECT_EQ(node_->describe_peers().discovered_peers.size(), 1U);
  EXPECT_EQ(node_->describe_peers().listening_addrs, std::vector<std::string>{address_});
}

TEST_F(JsMdnsTest, EnvelopesPassBothWaysUnderTheAcceptanceRules) {
  discover_both_ways();
  const std::string us = node_->local_peer_id().to_base58();
  const std::string js = js_.peer_id();
  const std::string stranger = new_peer_id().to_base58();
  P2PMessageEnvelope bad_digest = sample_envelope("bad-digest", js, us);
  // Right length for a SHA-256 in hex but the wrong value. The case is still expected to be
  // accepted: the digest does not decide acceptance, only sender and recipient do.
  bad_digest.sha256_digest = std::string(64, 'f');
  struct Case {
    P2PMessageEnvelope envelope;
    bool accepted;
  };
  const Case cases[] = {
      {sample_envelope("own", js, us), true},
      {bad_digest, true},
      {sample_envelope("forged", stranger, us), false},
      {sample_envelope("elsewhere", js, stranger), false},
  };
  std::vector<P2PMessageEnvelope> logged;
  for (const auto& c : cases) {
    const nlohmann::json response = js_sends(c.envelope);
    EXPECT_EQ(response,
              (nlohmann::json{{"accepted", c.accepted},
                              {"ack_message", c.accepted ? kDeliveredAck : kRejectedAck}}))
        << c.envelope.id;
    if (c.accepted) logged.push_back(c.envelope);
    // The whole log is compared after each case, so a refused envelope that got logged would show
    // at once.
    EXPECT_EQ(node_->describe_peers().message_log, logged) << c.envelope.id;
  }

  // Our note reaches js at the address discovery gave, and its digest checks there.
  auto sent = node_->send_direct_payload(js, "sync_note", R"({"note":"ünïcode \"q\"\n"})");
  ASSERT_TRUE(sent) << sent.error().message();
  auto received = js_.wait_for("request");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->at("from"), us);
  EXPECT_EQ(received->at("envelope"), envelope_json(*sent));
  // The payload has non-ASCII letters, escaped quotes and a backslash, so a matching digest shows
  // its bytes came through the JSON unchanged.
  EXPECT_EQ(received->at("digestOk"), true);
}

TEST(JsIdentity, TheIdentityFileReadsInJsToTheSamePeerId) {
  tavrix::testing::TempDir dir;
  const auto path = dir / "p2p_ed25519.key";
  auto pair = load_or_create_identity(path);
  ASSERT_TRUE(pair);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits; only
  // owner read and write may be set.
  EXPECT_EQ(info.st_mode & 07777, 0600U);

  JsPeer js;
  js.send({{"op", "identity"}, {"path", path.string()}});
  auto identity = js.wait_for("identity");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->at("type"), "Ed25519");
  EXPECT_EQ(identity->at("peerId"), PeerId::from_public_key(pair->public_key()).to_base58());
}

}  // namespace
}  // namespace tavrix::connect::testing
