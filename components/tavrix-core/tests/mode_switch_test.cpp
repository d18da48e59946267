// Switching the operating mode: the slot, the preference, the node, the audit rows and the
// snapshot that answers.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core_test_support.hpp"
#include "tavrix/testing/private_network.hpp"
#include "tavrix/testing/processes.hpp"

namespace tavrix::core::testing {
namespace {

using base::OperatingMode;

class ModeSwitchTest : public CoreTest {
 protected:
  void SetUp() override {
    core_ = build();
    ASSERT_TRUE(core_);
    ASSERT_TRUE(guard_db().exec("DELETE FROM audit_logs"));
  }

  std::optional<std::string> stored_mode() const {
    return core_->memory()->get_preference("operating_mode").value();
  }
  bool sync_granted() const {
    return core_->guard()->is_permission_granted(guard::PermissionScope::P2PSync).value();
  }
  // Makes the node look running, with a stop sender that counts the stops it delivers.
  void pretend_node_runs() {
    core_->connect()->stop_tx()->replace(connect::StopSender([stops = stops_] { ++*stops; }));
    core_->connect()->node_running()->replace(true);
    core_->connect()->listening_addrs()->replace({"/ip4/127.0.0.1/tcp/4001"});
  }

  std::shared_ptr<TavrixCore> core_;
  std::shared_ptr<int> stops_ = std::make_shared<int>(0);
};

constexpr const char* kGrantRow =
    R"(tavrix-guard|grant_permission|{"granted":true,"scope":"p2p_sync"})";

std::string switch_row(std::string_view mode) {
  return std::string(R"(tavrix-core|set_operating_mode|{"mode":")") + std::string(mode) + "\"}";
}

TEST_F(ModeSwitchTest, OnlineStoresThePreferenceAuditsAndAnswersAFreshSnapshot) {
  auto snapshot = core_->set_operating_mode(OperatingMode::Online);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->operating_mode, OperatingMode::Online);
  EXPECT_EQ(core_->operating_mode()->get(), OperatingMode::Online);
  EXPECT_EQ(stored_mode(), "online");
  EXPECT_EQ(audit_rows(), std::vector<std::string>{switch_row("online")});
  auto row = guard_db().query_text("SELECT scope || ' ' || risk || ' ' || outcome FROM audit_logs");
  EXPECT_EQ(row.value().value_or(""), "system_admin SafeLocal ok");
  // The stop steps ran on a node that was not running: nothing changed.
  EXPECT_FALSE(snapshot->connect.node_running);
  EXPECT_TRUE(snapshot->connect.listening_addrs.empty());
  EXPECT_FALSE(sync_granted());
  EXPECT_EQ(snapshot->audit_entries_count, 1U);
}

TEST_F(ModeSwitchTest, PeerToPeerGrantsTheSyncScopeEachTimeAndRunsOneNode) {
  std::vector<std::string> addresses;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto snapshot = core_->set_operating_mode(OperatingMode::P2P);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->operating_mode, OperatingMode::P2P);
    EXPECT_EQ(stored_mode(), "p2p");
    EXPECT_TRUE(sync_granted());
    // The second switch finds the node running and leaves it as it is.
    EXPECT_TRUE(snapshot->connect.node_running);
    EXPECT_EQ(core_->connect()->live_loops(), 1U);
    if (round == 1) {
      // The node's loop reports its address once the socket is bound, which may come just after
      // the switch has answered.
      ASSERT_TRUE(tavrix::testing::eventually([&] {
        return !(addresses = core_->connect()->describe_peers().listening_addrs).empty();
      }));
      ASSERT_EQ(addresses.size(), 1U);
    } else {
      EXPECT_EQ(snapshot->connect.listening_addrs, addresses);
    }
  }
  EXPECT_EQ(audit_rows(),
            (std::vector<std::string>{kGrantRow, switch_row("p2p"), kGrantRow, switch_row("p2p")}));

  // Leaving p2p stops it through the stop channel and keeps the grant.
  auto offline = core_->set_operating_mode(OperatingMode::Offline);
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->connect.node_running);
  EXPECT_TRUE(offline->connect.listening_addrs.empty());
  EXPECT_EQ(core_->connect()->live_loops(), 0U);
  EXPECT_FALSE(core_->connect()->stop_tx()->lock()->has_value());
  EXPECT_TRUE(sync_granted());
}

TEST_F(ModeSwitchTest, AFailedPreferenceWriteKeepsTheNewModeInMemoryOnly) {
  pretend_node_runs();
  core_->operating_mode()->replace(OperatingMode::P2P);
  ASSERT_TRUE(memory_db().exec("DROP TABLE preferences"));

  auto online = core_->set_operating_mode(OperatingMode::Online);
  ASSERT_FALSE(online);
  EXPECT_TRUE(online.error().message().starts_with("Memory error: SQLite error: "))
      << online.error().message();
  EXPECT_EQ(core_->operating_mode()->get(), OperatingMode::Online);
  // Leaving p2p stops the node even so; no audit record is written.
  EXPECT_EQ(*stops_, 1);
  EXPECT_FALSE(core_->connect()->node_running()->get());
  EXPECT_TRUE(audit_rows().empty());

  // Towards p2p nothing further happens: no grant, no start.
  auto p2p = core_->set_operating_mode(OperatingMode::P2P);
  ASSERT_FALSE(p2p);
  EXPECT_EQ(core_->operating_mode()->get(), OperatingMode::P2P);
  EXPECT_FALSE(sync_granted());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(ModeSwitchTest, ConcurrentSwitchesLeaveTheSlotThePreferenceAndTheLastRecordAgreeing) {
  for (int round = 0; round < 20; ++round) {
    std::latch start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      (void)core_->set_operating_mode(OperatingMode::P2P);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      (void)core_->set_operating_mode(OperatingMode::Offline);
    });
    a.join();
    b.join();
    const OperatingMode mode = core_->operating_mode()->get();
    EXPECT_EQ(stored_mode(), base::operating_mode_name(mode));
    EXPECT_EQ(audit_rows().back(), switch_row(base::operating_mode_name(mode)));
    const bool running = core_->connect()->node_running()->get();
    EXPECT_EQ(running, mode == OperatingMode::P2P);
    EXPECT_EQ(core_->connect()->live_loops(), running ? 1U : 0U);
  }
}

}  // namespace
}  // namespace tavrix::core::testing
