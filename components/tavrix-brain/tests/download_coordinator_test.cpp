#include "tavrix/brain/download_coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace tavrix::brain {
namespace {

std::optional<DownloadStatusInfo> status_of(const DownloadCoordinator& c, std::string_view id) {
  for (auto& s : c.list_statuses()) {
    if (s.model_id == id) return s;
  }
  return std::nullopt;
}

TEST(DownloadCoordinator, BeginRegistersAConnectingStatus) {
  DownloadCoordinator coordinator;
  auto job = coordinator.begin_download("dovra-tavrix-core");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->control(), DownloadControl::Run);
  EXPECT_EQ(
      base::dump_compact(serialize_download_status(*status_of(coordinator, "dovra-tavrix-core"))),
      R"({"model_id":"dovra-tavrix-core","state":"downloading","bytes_downloaded":0,)"
      R"("total_bytes":null,"percent":0.0,"message":"Connecting to verified distribution )"
      R"(origin..."})");
}

TEST(DownloadCoordinator, Percent) {
  const struct {
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
    double percent;
  } cases[] = {{50, 200, 25.0}, {5, std::nullopt, 0.0}, {5, 0, 0.0}, {300, 200, 150.0}};
  DownloadCoordinator coordinator;
  for (const auto& c : cases) {
    coordinator.set_download_status("m", DownloadState::Downloading, c.bytes, c.total, "x");
    auto status = status_of(coordinator, "m");
    ASSERT_TRUE(status);
    EXPECT_DOUBLE_EQ(status->percent, c.percent);
    EXPECT_EQ(status->total_bytes, c.total);
  }
  EXPECT_EQ(coordinator.list_statuses().size(), 1U);  // replaced, never added twice
}

TEST(DownloadCoordinator, RequestsOnUnknownModelsCreateNothing) {
  DownloadCoordinator coordinator;
  coordinator.request_pause("m");
  coordinator.request_cancel("m");
  EXPECT_TRUE(coordinator.list_statuses().empty());
}

TEST(DownloadCoordinator, PauseAndCancelRelabelAnyEntryAndKeepCounts) {
  DownloadCoordinator coordinator;
  coordinator.set_download_status("m", DownloadState::Installed, 100, 100, "Installed & Encrypted");
  coordinator.request_pause("m");
  auto paused = status_of(coordinator, "m");
  EXPECT_EQ(paused->state, DownloadState::Paused);
  EXPECT_EQ(paused->message, "Paused by user (resumable via HTTP Range)");
  EXPECT_EQ(paused->bytes_downloaded, 100U);
  EXPECT_DOUBLE_EQ(paused->percent, 100.0);

  coordinator.request_cancel("m");
  EXPECT_EQ(status_of(coordinator, "m")->state, DownloadState::Cancelled);
  EXPECT_EQ(status_of(coordinator, "m")->message, "Download cancelled");
  // No job is running, and cancelled is inactive: a new start proceeds.
  EXPECT_TRUE(coordinator.begin_download("m"));
}

TEST(DownloadCoordinator, OnlyActiveStatesBlockANewStart) {
  const struct {
    DownloadState state;
    bool blocks;
  } cases[] = {{DownloadState::Idle, false},      {DownloadState::Downloading, true},
               {DownloadState::Paused, false},    {DownloadState::Cancelled, false},
               {DownloadState::Verifying, true},  {DownloadState::Encrypting, true},
               {DownloadState::Installed, false}, {DownloadState::Failed, false}};
  for (const auto& c : cases) {
    DownloadCoordinator coordinator;
    coordinator.set_download_status("m", c.state, 10, 20, "before");
    auto job = coordinator.begin_download("m");
    ASSERT_EQ(!job, c.blocks) << download_state_name(c.state);
    if (c.blocks) {
      EXPECT_EQ(job.error().message(), "Download already in progress for m");
      EXPECT_EQ(status_of(coordinator, "m")->message, "before");
    } else {
      auto status = status_of(coordinator, "m");
      EXPECT_EQ(status->state, DownloadState::Downloading);
      EXPECT_EQ(status->bytes_downloaded, 0U);
      EXPECT_EQ(status->total_bytes, std::nullopt);
    }
  }
}

// A pause or cancel relabels the entry at once, but the job only ends when it sees the request:
// until then no second job may start.
TEST(DownloadCoordinator, RunningJobBlocksAStartAfterItsEntryWasRelabelled) {
  DownloadCoordinator coordinator;
  auto job = coordinator.begin_download("m");
  ASSERT_TRUE(job);
  coordinator.request_cancel("m");
  EXPECT_EQ(job->control(), DownloadControl::Cancel);
  EXPECT_EQ(status_of(coordinator, "m")->state, DownloadState::Cancelled);

  auto second = coordinator.begin_download("m");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), BrainErrorKind::DownloadInProgress);
  EXPECT_EQ(second.error().message(), "Download already in progress for m");

  const DownloadControlCell old_cell = job->control_cell();
  { auto ended = std::move(*job); }  // the job returns
  auto third = coordinator.begin_download("m");
  ASSERT_TRUE(third);
  // The new job has its own cell; the old one no longer hears requests.
  coordinator.request_pause("m");
  EXPECT_EQ(third->control(), DownloadControl::Pause);
  EXPECT_EQ(old_cell->load(), DownloadControl::Cancel);
}

TEST(DownloadCoordinator, RequestsReachOnlyTheLatestJob) {
  DownloadCoordinator coordinator;
  DownloadControlCell first_cell;
  {
    auto first = coordinator.begin_download("m");
    ASSERT_TRUE(first);
    first_cell = first->control_cell();
    coordinator.set_download_status("m", DownloadState::Failed, 0, 10, "failed");
  }
  auto second = coordinator.begin_download("m");
  ASSERT_TRUE(second);
  coordinator.request_pause("m");
  EXPECT_EQ(first_cell->load(), DownloadControl::Run);
  EXPECT_EQ(second->control(), DownloadControl::Pause);
}

TEST(DownloadCoordinator, ConcurrentStartsGiveExactlyOneJob) {
  for (int round = 0; round < 20; ++round) {
    DownloadCoordinator coordinator;
    std::atomic<int> started{0};
    std::atomic<int> refused{0};
    std::latch go(8);
    std::vector<std::optional<DownloadJob>> jobs(8);
    {
      std::vector<std::jthread> threads;
      threads.reserve(8);
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          auto job = coordinator.begin_download("m");
          if (job) {
            ++started;
            jobs[i].emplace(std::move(*job));
          } else {
            ++refused;
          }
        });
      }
    }
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(refused.load(), 7);
  }
}

TEST(DownloadCoordinator, JobMayOutliveItsCoordinator) {
  std::optional<DownloadJob> job;
  {
    DownloadCoordinator coordinator;
    auto begun = coordinator.begin_download("m");
    ASSERT_TRUE(begun);
    job.emplace(std::move(*begun));
  }
  job.reset();  // must not touch freed state
}

TEST(DownloadState, NamesAndActivity) {
  const struct {
    const char* name;
    DownloadState state;
    bool active;
  } cases[] = {{"idle", DownloadState::Idle, false},
               {"downloading", DownloadState::Downloading, true},
               {"paused", DownloadState::Paused, false},
               {"cancelled", DownloadState::Cancelled, false},
               {"verifying", DownloadState::Verifying, true},
               {"encrypting", DownloadState::Encrypting, true},
               {"installed", DownloadState::Installed, false},
               {"failed", DownloadState::Failed, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(download_state_name(c.state), c.name);
    EXPECT_EQ(is_active(c.state), c.active) << c.name;
  }
}

}  // namespace
}  // namespace tavrix::brain
