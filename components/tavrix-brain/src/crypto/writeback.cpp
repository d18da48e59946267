/*
 * A background thread starts disk write-back for a file while its writer only reports offsets, so
 * slow device calls, made outside the lock, do not hold up those reports.
 */
#include "writeback.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tavrix::brain::detail {

WritebackStarter::WritebackStarter(int fd, std::uint64_t from)
    : fd_(fd),
      started_(from),
      durable_(from),
      written_(from),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

void WritebackStarter::written_up_to(std::uint64_t offset) {
  bool step = false;
  {
    std::lock_guard lock(mutex_);
    // Compares step numbers, not distance, so small writes within one step wake nobody; run()
    // rechecks the real distance from started_.
    step = offset / kWritebackStep != written_ / kWritebackStep;
    written_ = offset;
  }
  if (step) changed_.notify_one();
}

void WritebackStarter::run(const std::stop_token& stop) {
  for (;;) {
    std::uint64_t written = 0;
    {
      std::unique_lock lock(mutex_);
      // After a stop request this returns the predicate's value: a full pending step is still
      // started, a smaller remainder is left.
      if (!changed_.wait(lock, stop, [&] { return written_ >= started_ + kWritebackStep; })) {
        return;
      }
      written = written_;
    }
    (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                            static_cast<off_t>(written - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written;
    if (written >= durable_ + kDurableStep) {
      // Failures show again at the final flush, which reports them.
      (void)::fdatasync(fd_);
      durable_ = written;
    }
  }
}

}  // namespace tavrix::brain::detail
