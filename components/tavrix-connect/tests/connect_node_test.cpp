// The node as the core builds it: its identity file, its cells, its status and the stop.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tavrix/base/files.hpp"
#include "tavrix/connect/identity_file.hpp"
#include "tavrix/connect/tavrix_connect_node.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::connect {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Two pairs are compared through their peer ids, which are derived from the public key.
std::string peer_text(const Ed25519Keypair& pair) {
  return PeerId::from_public_key(pair.public_key()).to_base58();
}

TavrixConnectNode fresh_node() {
  return TavrixConnectNode(Ed25519Keypair::generate().value());
}

// Each test gets its own temporary folder. key_ is built from dir_, so dir_ must stay declared
// first, and no file exists at key_ until a test makes one.
class IdentityFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path key_ = dir_ / "p2p_ed25519.key";
};

// The first call must write the file and the second must read it back. The 68 bytes compared are 4
// bytes of protobuf field heads followed by the 64-byte key.
TEST_F(IdentityFileTest, CreatesTheFileOnceWithModeSixHundredAndReusesIt) {
  auto first = load_or_create_identity(key_);
  ASSERT_TRUE(first) << first.error().message();
  struct stat info {};
  // lstat does not follow links, so the checks below concern the path itself.
  ASSERT_EQ(::lstat(key_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  // The file holds the PrivateKey protobuf of the pair.
  EXPECT_EQ(
      read_all(key_),
      std::string(reinterpret_cast<const char*>(encode_private_key(*first).view().data()), 68));

  auto again = load_or_create_identity(key_);
  ASSERT_TRUE(again);
  EXPECT_EQ(peer_text(*again), peer_text(*first));
  // Base58 peer ids of Ed25519 keys share this beginning.
  EXPECT_TRUE(peer_text(*first).starts_with("12D3KooW"));
}

// Covers a short text, an empty file and 5000 bytes. In each case the caller still gets a usable
// pair, but it is not stored.
TEST_F(IdentityFileTest, GarbageGivesANewPairEachRunAndStaysUntouched) {
  for (const std::string& content :
       {std::string("not a key"), std::string(), std::string(5000, 'x')}) {
    { std::ofstream(key_, std::ios::binary | std::ios::trunc) << content; }
    auto one = load_or_create_identity(key_);
    auto two = load_or_create_identity(key_);
    ASSERT_TRUE(one && two);
    // Different ids show that the first call saved nothing for the second to find.
    EXPECT_NE(peer_text(*one), peer_text(*two));
    EXPECT_EQ(read_all(key_), content);
  }
}

// Unlike unreadable content, a folder is reported as an error; 21 is EISDIR on Linux.
TEST_F(IdentityFileTest, AFolderAtThePathIsAnIoError) {
  ASSERT_TRUE(fs::create_directory(key_));
  auto loaded = load_or_create_identity(key_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ConnectNodeError::Kind::Io);
  EXPECT_EQ(loaded.error().message(), "I/O error: Is a directory (os error 21)");
}

TEST_F(IdentityFileTest, ReadsThroughALinkButNeverCreatesThroughOne) {
  auto stored = load_or_create_identity(dir_ / "elsewhere.key");
  ASSERT_TRUE(stored);
  // The relative target resolves against the link's own folder, so it names the file stored above.
  fs::create_symlink("elsewhere.key", key_);
  auto linked = load_or_create_identity(key_);
  ASSERT_TRUE(linked);
  EXPECT_EQ(peer_text(*linked), peer_text(*stored));

  // A dangling link: a pair for this run only; the link stays and its target is not created.
  const fs::path dangling = dir_ / "dangling.key";
  fs::create_symlink("missing-target", dangling);
  auto one = load_or_create_identity(dangling);
  auto two = load_or_create_identity(dangling);
  ASSERT_TRUE(one && two);
  EXPECT_NE(peer_text(*one), peer_text(*two));
  EXPECT_TRUE(fs::is_symlink(dangling));
  // exists() follows links, but this path is the target itself, so the check shows that loading
  // did not create it.
  EXPECT_FALSE(fs::exists(dir_ / "missing-target"));
}

// The parent folder is missing, so nothing can be saved; both calls still succeed with different
// pairs, and the folder is not created on the way.
TEST_F(IdentityFileTest, AnUnwritableFileLeavesNothingBehind) {
  const fs::path nowhere = dir_ / "no-such-folder" / "p2p_ed25519.key";
  auto one = load_or_create_identity(nowhere);
  auto two = load_or_create_identity(nowhere);
  ASSERT_TRUE(one && two);
  EXPECT_NE(peer_text(*one), peer_text(*two));
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST(ConnectNodeTest, AFreshNodeIsStoppedWithEmptyCells) {
  const Ed25519Keypair pair = Ed25519Keypair::generate().value();
  const std::string id = peer_text(pair);
  // Works on a copy of the pair, whose id was computed beforehand, so the node's id is checked
  // against an independent value.
  const TavrixConnectNode node(pair.copy());
  EXPECT_EQ(node.local_peer_id().to_base58(), id);
  EXPECT_FALSE(node.command_tx()->get().has_value());
  // Looked at in place through the lock, since a StopSender is moved rather than copied.
  EXPECT_FALSE(node.stop_tx()->lock()->has_value());

  const ConnectStatus status = node.describe_peers();
  // Only the id is named, so every other field must equal its default: empty lists and a false
  // flag.
  EXPECT_EQ(status, ConnectStatus{.local_peer_id = id});
  // The exact text also fixes the order of the keys, which a comparison of parsed JSON would not
  // notice.
  EXPECT_EQ(base::dump_compact(serialize_connect_status(status)),
            R"x({"local_peer_id":")x" + id +
                R"x(","listening_addrs":[],"node_running":false,"discovered_peers":[],)x"
                R"x("message_log":[],"transport_stack":"DOVRA TAVRIX Connect (TCP + Noise XX + )x"
                R"x(Yamux + mDNS LAN Discovery)"})x");
}

// Fills the cells by hand in place of a running loop, so the status can only come from the cells.
TEST(ConnectNodeTest, StatusCopiesEveryCellAndWritesTheRecordsInFieldOrder) {
  TavrixConnectNode node = fresh_node();
  node.listening_addrs()->replace({"/ip4/127.0.0.1/tcp/4001"});
  node.node_running()->replace(true);
  const DiscoveredPeer peer{.peer_id = "12D3KooWabcdefgh",
                            .multiaddr = "/ip4/192.168.1.20/tcp/51234",
                            .device_name = device_name_for("12D3KooWabcdefgh"),
                            .discovered_at = "2025-03-03T09:00:00+00:00",
                            .verified_noise = true};
  node.peers()->with([&](PeerTable& table) { table.emplace(peer.peer_id, peer); });
  // The payload is itself JSON with escaped quotes, so writing it into a JSON string must escape
  // both the quotes and the backslashes.
  const P2PMessageEnvelope note{"id-1",
                                "from",
                                "to",
                                "sync_note",
                                R"({"note":"hi \"you\""})",
                                "ab",
                                "2025-03-03T09:00:00.120+00:00"};
  node.message_log()->replace({note});

  const ConnectStatus status = node.describe_peers();
  EXPECT_EQ(status.listening_addrs, std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"});
  EXPECT_TRUE(status.node_running);
  EXPECT_EQ(status.discovered_peers, std::vector<DiscoveredPeer>{peer});
  EXPECT_EQ(status.message_log, std::vector<P2PMessageEnvelope>{note});
  // The name takes the first 8 characters of the id, so 12D3KooWabcdefgh gives 12D3KooW; an id of
  // 5 characters is used whole.
  EXPECT_EQ(peer.device_name, "Tavrix-Peer-12D3KooW");
  EXPECT_EQ(device_name_for("short"), "Tavrix-Peer-short");

  EXPECT_EQ(base::dump_compact(serialize_discovered_peer(peer)),
            R"({"peer_id":"12D3KooWabcdefgh","multiaddr":"/ip4/192.168.1.20/tcp/51234",)"
            R"("device_name":"Tavrix-Peer-12D3KooW","discovered_at":"2025-03-03T09:00:00+00:00",)"
            R"("verified_noise":true})");
  EXPECT_EQ(base::dump_compact(serialize_message_envelope(note)),
            R"({"id":"id-1","from_peer":"from","to_peer":"to","kind":"sync_note",)"
            R"("payload_json":"{\"note\":\"hi \\\"you\\\"\"}","sha256_digest":"ab",)"
            R"("sent_at":"2025-03-03T09:00:00.120+00:00"})");
}

// A counting signal takes the loop's place. No loop thread was started, so the stop has nothing to
// join.
TEST(ConnectNodeTest, StopSendsOnceClearsTheFlagAndAddressesAndKeepsTheRest) {
  TavrixConnectNode node = fresh_node();
  int stops = 0;
  node.stop_tx()->replace(StopSender([&] { ++stops; }));
  node.command_tx()->replace(
      CommandSender([](const PeerId&, const DirectPayloadRequest&) { return true; }));
  node.node_running()->replace(true);
  node.listening_addrs()->replace({"/ip4/10.0.0.2/tcp/4001"});
  node.peers()->with([](PeerTable& table) { table.emplace("p", DiscoveredPeer{.peer_id = "p"}); });
  node.message_log()->replace({P2PMessageEnvelope{.id = "m"}});

  node.stop_connect_node();
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(node.stop_tx()->lock()->has_value());
  const ConnectStatus status = node.describe_peers();
  EXPECT_FALSE(status.node_running);
  EXPECT_TRUE(status.listening_addrs.empty());
  // The peers and the log outlive a stop; only the flag, the addresses and the stop sender are
  // cleared.
  EXPECT_EQ(status.discovered_peers.size(), 1U);
  EXPECT_EQ(status.message_log.size(), 1U);
  EXPECT_TRUE(node.command_tx()->get().has_value());

  // A second stop finds no sender and sends nothing.
  node.stop_connect_node();
  EXPECT_EQ(stops, 1);
}

// Follows one signal through two moves, with increments of 1 and 10 showing which signal fired.
TEST(ConnectNodeTest, ADroppedStopSenderSignalsJustOnce) {
  int stops = 0;
  {
    StopSender sender([&] { ++stops; });
    StopSender moved = std::move(sender);
    StopSender other([&] { stops += 10; });
    other = std::move(moved);  // the replaced sender signals as it goes
    // Only the replaced signal has fired; the one worth 1 now sits in other.
    EXPECT_EQ(stops, 10);
  }
  // At the end of the block other fires its signal, giving 10 + 1. sender and moved were emptied
  // by the moves and add nothing, or the sum would be higher.
  EXPECT_EQ(stops, 11);
}

}  // namespace
}  // namespace tavrix::connect
