#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavrix::brain::detail {

// A file's writer has write-back started every kWritebackStep bytes, so that the final flush
// finds little left to write, and every kDurableStep bytes makes what was written durable: a
// device (or a virtual disk's host) that caches writes otherwise holds most of the file until the
// final flush, which then waits for all of it.
inline constexpr std::uint64_t kWritebackStep = std::uint64_t{8} * 1024 * 1024;
inline constexpr std::uint64_t kDurableStep = std::uint64_t{64} * 1024 * 1024;

// Has the device start writing a file's new bytes while its writer goes on, a few MiB behind it,
// so that the final fsync finds little left to do. Starting write-back can wait for the device;
// it happens on a thread of its own so the writer never does. Best effort: where the call is not
// supported the final fsync does all the work.
class WritebackStarter {
 public:
  // `fd` must stay open until the starter is destroyed; bytes before `from` are left alone.
  WritebackStarter(int fd, std::uint64_t from);
  WritebackStarter(const WritebackStarter&) = delete;
  WritebackStarter& operator=(const WritebackStarter&) = delete;
  // Stops the thread (a call already made to the device is waited for).
  ~WritebackStarter() = default;

  // The file now holds its bytes up to `offset`. Cheap; the writer's thread.
  void written_up_to(std::uint64_t offset);

 private:
  void run(const std::stop_token& stop);

  const int fd_;
  std::uint64_t started_;  // the starter thread's: bytes before it are on their way
  std::uint64_t durable_;  // the starter thread's: bytes before it were made durable
  std::mutex mutex_;       // guards written_
  std::condition_variable_any changed_;
  std::uint64_t written_;
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace tavrix::brain::detail
