// The road every call takes before its body: decoding without a core, the once-built core, the
// construction's failures, and the commands whose owners are not built yet.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core_fixture.hpp"

namespace tavrix::desktop::testing {
namespace {

namespace fs = std::filesystem;

using CommandSurfaceTest = CoreCommandTest;

// The names and arguments here fail in different ways: a missing, negative or wrongly typed
// argument, a wrong spelling of a value, and command names that differ by a hyphen or a capital.
TEST_F(CommandSurfaceTest, FaultyCallsAndUnknownNamesLeaveTheDataFolderUntouched) {
  const std::pair<std::string, std::string> calls[] = {
      {"list_memories", "{}"},
      {"list_memories", R"({"limit":-1})"},
      {"set_learning_enabled", R"({"enabled":"true"})"},
      {"set_operating_mode", R"({"mode":"Offline"})"},
      {"set_permission", R"({"scope":"p2p_sync","granted":true})"},
      {"resolve_confirmation", R"({"sessionId":"s"})"},
      {"get-snapshot", "{}"},
      {"Get_snapshot", "{}"},
  };
  for (const auto& [name, args] : calls) {
    const std::string answer = call(name, args);
    // Bad arguments to a known command give the error text; a name that matches no command gives
    // the marker. Either is accepted for each row.
    EXPECT_TRUE(answer.starts_with("error invalid args `") || answer == "<not dispatched>")
        << name << " " << args << ": " << answer;
  }
  EXPECT_FALSE(fs::exists(config_.data_dir));
  EXPECT_EQ(*constructions_, 0);
}

// Several threads race to be the first caller, and all must be answered by the same core.
TEST_F(CommandSurfaceTest, SimultaneousFirstCallsShareOneConstruction) {
  constexpr int kCalls = 12;
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of answers, and the vector is never resized, so no lock is needed.
    callers.emplace_back([&, i] {
      answers[i] =
          call(i % 2 == 0 ? "get_performance_preference" : "list_memories", R"({"limit":40})");
    });
  }
  // The answers and counters are read only after every thread has ended.
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], i % 2 == 0 ? "ok \"auto\"" : "ok []");
  EXPECT_EQ(*constructions_, 1);
  EXPECT_EQ(*boot_tasks_, 1);
  EXPECT_TRUE(fs::exists(config_.data_dir / "tavrix_memory.sqlite"));
}

TEST_F(CommandSurfaceTest, AFailedConstructionRejectsWithItsTextAndTheNextCallTriesAgain) {
  // A file where the data folder should be: the guard's step fails first.
  std::ofstream(dir_ / "data") << "not a folder";
  const std::string first = call("list_memories", R"({"limit":40})");
  EXPECT_TRUE(first.starts_with("error Guard error: ")) << first;
  // Another command gets the same text, but through a second attempt, as the count of 2 shows: a
  // failure is not kept.
  EXPECT_EQ(call("get_snapshot"), first);
  EXPECT_EQ(*constructions_, 2);

  fs::remove(dir_ / "data");
  EXPECT_EQ(call("list_memories", R"({"limit":40})"), "ok []");
  EXPECT_EQ(*constructions_, 3);
  // Three constructions were tried, yet only the one that succeeded started the boot task.
  EXPECT_EQ(*boot_tasks_, 1);
}

}  // namespace
}  // namespace tavrix::desktop::testing
