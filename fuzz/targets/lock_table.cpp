// The kernel's table of file locks (/proc/locks), read by a second start to name the running
// instance that holds the data folder. The input's first bytes make one holder's line in the
// kernel's form (pid, device numbers, inode); the rest is other table text. Properties: a
// holder read from any text is a process id the text spells out; after the other text, the
// holder's line names its pid unless the other text already named a holder of the file; a
// waiter's line ("->") and a line about another inode never name one.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/core/instance_lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader in(data, size);
  std::uint32_t pid = 0;
  for (int i = 0; i < 3; ++i) pid = pid << 8U | in.byte();
  pid = pid % 4194304 + 1;  // the kernel's largest pid is 2^22
  tavrix::core::LockedFile file;
  file.major = in.byte();
  file.minor = in.byte();
  for (int i = 0; i < 5; ++i) file.inode = file.inode << 8U | in.byte();
  const std::string others(in.rest());

  // lock_get_status: "%lld: FLOCK  ADVISORY  WRITE %d %02x:%02x:%lu 0 EOF".
  const auto line = [&](std::string_view waiter, std::uint64_t inode) {
    return fmt::format("1: {}FLOCK  ADVISORY  WRITE {} {:02x}:{:02x}:{} 0 EOF\n", waiter, pid,
                       file.major, file.minor, inode);
  };
  const auto holder = [&file](const std::string& table) {
    return tavrix::core::find_flock_holder(table, file);
  };

  const auto before = holder(others);
  if (before) {
    FUZZ_CHECK(*before > 0);
    FUZZ_CHECK(others.find(std::to_string(*before)) != std::string::npos);
  }
  const std::string joined = others + "\n" + line("", file.inode);
  FUZZ_CHECK(holder(joined) == (before ? *before : static_cast<pid_t>(pid)), joined);
  FUZZ_CHECK(holder(others + "\n" + line("-> ", file.inode)) == before);
  FUZZ_CHECK(holder(others + "\n" + line("", file.inode + 1)) == before);
  return 0;
}
