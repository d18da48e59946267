#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

#include "tavrix/testing/processes.hpp"

namespace tavrix::desktop {
namespace {

using std::chrono::milliseconds;

// How many worker threads began and finished freeing their per-thread state.
struct ThreadEnds {
  std::atomic<int> begun = 0;
  std::atomic<int> ended = 0;
};

// Stands in for the per-thread state a library frees as a thread ends (OpenSSL's among them):
// it takes a while, and says when it is done.
struct SlowThreadEnd {
  std::shared_ptr<ThreadEnds> ends;
  ~SlowThreadEnd() {
    ++ends->begun;
    std::this_thread::sleep_for(milliseconds(200));
    ++ends->ended;
  }
};

// Runs `workers` jobs at the same time, so each has a worker thread of its own, and each
// leaves such state on its thread.
void leave_thread_state(WorkerPool& pool, const std::shared_ptr<ThreadEnds>& ends, int workers) {
  auto all_in = std::make_shared<std::latch>(workers);
  for (int i = 0; i < workers; ++i) {
    pool.run([ends, all_in] {
      thread_local const SlowThreadEnd state{ends};
      all_in->arrive_and_wait();
    });
  }
}

// Once the pool is gone, no worker thread is still ending: the process may end right after it,
// and tears down what those threads would still free. Whether a worker left on its own (idle
// too long) or was stopped by the pool's end.
TEST(WorkerPoolTest, ItsEndWaitsUntilEveryWorkerThreadHasEnded) {
  struct Case {
    const char* name;
    milliseconds linger;
  };
  for (const Case& c : {Case{"stopped by the pool's end", milliseconds(60'000)},
                        Case{"left when idle too long", milliseconds(1)}}) {
    SCOPED_TRACE(c.name);
    auto ends = std::make_shared<ThreadEnds>();
    {
      WorkerPool pool(c.linger);
      leave_thread_state(pool, ends, 3);
      if (c.linger < milliseconds(100)) {
        ASSERT_TRUE(tavrix::testing::eventually([&] { return ends->begun == 3; }));
      }
    }
    EXPECT_EQ(ends->ended, 3);
  }
}

// A worker that left on its own is joined by the next run(): its thread has ended by the time
// that run() returns.
TEST(WorkerPoolTest, TheNextRunJoinsAWorkerThatLeftWhenIdle) {
  auto ends = std::make_shared<ThreadEnds>();
  WorkerPool pool(milliseconds(1));
  leave_thread_state(pool, ends, 1);
  // It lingers 1 ms, then its thread ends.
  ASSERT_TRUE(tavrix::testing::eventually([&] { return ends->begun == 1; }));
  pool.run([] {});
  EXPECT_EQ(ends->ended, 1);
}

}  // namespace
}  // namespace tavrix::desktop
